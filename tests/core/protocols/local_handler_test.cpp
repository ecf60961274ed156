#include "core/protocols/local_handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "core/throttle.hpp"
#include "fixtures/sandbox.hpp"

namespace fs = std::filesystem;
using kestrin::core::BandwidthThrottle;
using kestrin::core::ProtocolError;
using kestrin::core::protocols::get_handler;
using kestrin::core::protocols::LocalHandler;
using kestrin::core::protocols::ProgressCallback;
using kestrin::testing::read_file;
using kestrin::testing::sha256_file;
using kestrin::testing::write_random_file;
using namespace std::chrono_literals;

namespace {

struct Reports {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ProgressCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }
};

// A throttle on a frozen clock: it never sleeps for real, and its `consumed`
// shows the bytes requested (with a limit no test reaches).
struct FrozenThrottle {
    BandwidthThrottle::Clock::time_point now{};
    int sleeps = 0;
    BandwidthThrottle throttle;
    explicit FrozenThrottle(std::uint64_t limit)
        : throttle(
              limit, [this] { return now; },
              [this](BandwidthThrottle::Clock::time_point deadline) {
                  ++sleeps;
                  now = deadline;
              }) {}
};

// Changes the working folder for a scope (relative paths), restoring it even
// when an assertion leaves the test early.
struct ScopedCwd {
    fs::path old = fs::current_path();
    explicit ScopedCwd(const fs::path& dir) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old); }
};

class LocalCopy : public kestrin::testing::SandboxTest {
  protected:
    LocalHandler handler;
    std::string p(const std::string& rel) const { return sandbox.path(rel).string(); }
};

}  // namespace

TEST_F(LocalCopy, CopiesReportingEveryChunk) {
    constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 1000;  // several I/O buffers, a short last chunk
    write_random_file(p("src.bin"), kSize);
    sandbox.write_file("dst.bin", std::string(kSize + 5000, 'x'));  // longer: must be truncated
    Reports reports;
    FrozenThrottle frozen(1'000'000'000'000);
    ASSERT_TRUE(handler.transfer(p("src.bin"), p("dst.bin"), reports.callback(), &frozen.throttle));
    EXPECT_EQ(sha256_file(p("dst.bin")), sha256_file(p("src.bin")));
    EXPECT_EQ(fs::file_size(p("dst.bin")), kSize);

    const std::uint64_t chunks = (kSize + 8191) / 8192;
    ASSERT_EQ(reports.calls.size(), chunks);
    for (std::size_t i = 0; i < reports.calls.size(); ++i) {
        EXPECT_EQ(reports.calls[i].first, std::min<std::uint64_t>((i + 1) * 8192, kSize));
        EXPECT_EQ(reports.calls[i].second, kSize);
    }
    EXPECT_EQ(frozen.throttle.consumed(), kSize) << "every byte requested from the throttle";
}

TEST_F(LocalCopy, ThrottleIsAskedPerChunk) {
    // Limit of 4 chunks per window, 10 chunks: chunks 5 and 9 wait for a new window.
    write_random_file(p("src"), 10 * 8192);
    FrozenThrottle frozen(4 * 8192);
    ASSERT_TRUE(handler.transfer(p("src"), p("dst"), {}, &frozen.throttle));
    EXPECT_EQ(frozen.sleeps, 2);
    EXPECT_EQ(frozen.throttle.consumed(), 2u * 8192);
    EXPECT_EQ(sha256_file(p("dst")), sha256_file(p("src")));
}

TEST_F(LocalCopy, EmptySourceNoReportsNoRequests) {
    sandbox.write_file("empty", "");
    Reports reports;
    FrozenThrottle frozen(1000);
    ASSERT_TRUE(handler.transfer(p("empty"), p("out/empty"), reports.callback(), &frozen.throttle));
    EXPECT_TRUE(fs::exists(p("out/empty")));
    EXPECT_EQ(fs::file_size(p("out/empty")), 0u);
    EXPECT_TRUE(reports.calls.empty());
    EXPECT_EQ(frozen.throttle.consumed(), 0u);
    EXPECT_EQ(frozen.sleeps, 0);
}

TEST_F(LocalCopy, CreatesTheMissingFolderChain) {
    sandbox.write_file("a.txt", "hello");
    ASSERT_TRUE(handler.transfer(p("a.txt"), p("x/y/z/a.txt"), {}, nullptr));
    EXPECT_EQ(read_file(p("x/y/z/a.txt")), "hello");
}

TEST_F(LocalCopy, RelativeDestinationWithoutFolder) {
    sandbox.write_file("a.txt", "hello");
    std::optional<ScopedCwd> cwd(std::in_place, sandbox.root());
    const auto r = handler.transfer("a.txt", "b.txt", {}, nullptr);
    cwd.reset();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(read_file(p("b.txt")), "hello");
}

TEST_F(LocalCopy, Failures) {
    sandbox.write_file("a.txt", "hello");
    fs::create_directories(p("folder"));
    sandbox.write_file("file", "x");
    struct Case {
        std::string source;
        std::string destination;
        std::string message;
    } cases[] = {
        {p("missing"), p("out"), "Source file not found: " + p("missing")},
        {p("folder"), p("out2"), "IO error: Is a directory (os error 21)"},
        {p("a.txt"), p("folder"), "IO error: Is a directory (os error 21)"},
        {p("a.txt"), p("file/sub/out"), "IO error: Not a directory"},
    };
    for (const auto& c : cases) {
        const auto r = handler.transfer(c.source, c.destination, {}, nullptr);
        ASSERT_FALSE(r.has_value()) << c.source;
        EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << r.error().message();
    }
    EXPECT_FALSE(fs::exists(p("out")));
    EXPECT_TRUE(fs::is_directory(p("folder"))) << "a folder destination is left alone";
    EXPECT_EQ(read_file(p("a.txt")), "hello");
}

TEST_F(LocalCopy, RefusesToCopyAFileOntoItself) {
    write_random_file(p("dir/src"), 20000);
    const std::string digest = sha256_file(p("dir/src"));
    fs::create_hard_link(p("dir/src"), p("dir/hard"));
    fs::create_symlink(p("dir/src"), p("dir/soft"));
    const ScopedCwd cwd(sandbox.path("dir"));
    struct Case {
        std::string source;
        std::string destination;
    } cases[] = {
        {p("dir/src"), p("dir/src")},        {p("dir/src"), p("dir/./src")}, {"src", "./src"},
        {p("dir/src"), p("dir/hard")},       {p("dir/hard"), p("dir/src")},  {p("dir/src"), p("dir/soft")},
        {p("dir/src"), p("dir/../dir/src")},
    };
    for (const auto& c : cases) {
        Reports reports;
        const auto r = handler.transfer(c.source, c.destination, reports.callback(), nullptr);
        ASSERT_FALSE(r.has_value()) << c.destination;
        EXPECT_EQ(r.error().kind(), ProtocolError::Kind::DestinationInvalid);
        EXPECT_EQ(r.error().message(),
                  "Destination path invalid: " + c.destination + " is the source file itself");
        EXPECT_TRUE(reports.calls.empty());
        EXPECT_EQ(sha256_file(p("dir/src")), digest) << "the source survives " << c.destination;
    }
}

TEST_F(LocalCopy, SourceChangingDuringTheCopyFailsTheSizeCheck) {
    constexpr std::uint64_t kSize = 3 * 1024 * 1024;
    // Grows: appended after the first chunk, read by the later reads.
    write_random_file(p("grow"), kSize);
    bool appended = false;
    auto grow = handler.transfer(
        p("grow"), p("grow.out"),
        [&](std::uint64_t, std::uint64_t) {
            if (!std::exchange(appended, true))
                std::ofstream(p("grow"), std::ios::app) << std::string(100, 'z');
        },
        nullptr);
    ASSERT_FALSE(grow.has_value());
    EXPECT_EQ(grow.error().message(),
              "Transfer failed: File size mismatch: source 3145728 bytes, destination "
              "3145828 bytes");
    // Shrinks: cut to 1 MiB after the first chunk.
    write_random_file(p("shrink"), kSize);
    bool cut = false;
    auto shrink = handler.transfer(
        p("shrink"), p("shrink.out"),
        [&](std::uint64_t, std::uint64_t) {
            if (!std::exchange(cut, true)) fs::resize_file(p("shrink"), 1024 * 1024);
        },
        nullptr);
    ASSERT_FALSE(shrink.has_value());
    EXPECT_EQ(shrink.error().message(),
              "Transfer failed: File size mismatch: source 3145728 bytes, destination "
              "1048576 bytes");
}

TEST_F(LocalCopy, CheckpointOffsetIsIgnored) {
    write_random_file(p("src"), 50000);
    Reports reports;
    ASSERT_TRUE(handler.transfer_from_checkpoint(p("src"), p("dst"), reports.callback(), nullptr, 1000));
    EXPECT_EQ(sha256_file(p("dst")), sha256_file(p("src")));
    ASSERT_FALSE(reports.calls.empty());
    EXPECT_EQ(reports.calls.front().first, 8192u) << "starts again at byte 0";
}

TEST_F(LocalCopy, SizeAndChecksum) {
    write_random_file(p("src"), 12345);
    EXPECT_EQ(handler.get_file_size(p("src")), 12345u);
    EXPECT_EQ(handler.get_file_size(p("missing")), 0u);
    EXPECT_EQ(handler.calculate_checksum(p("src")), sha256_file(p("src")));
    const auto missing = handler.calculate_checksum(p("missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Source file not found: " + p("missing"));
}

TEST_F(LocalCopy, RealThrottleAppliesToTheCopy) {
    // 50 000 bytes per second: 6 chunks in the first window, the rest in the second.
    write_random_file(p("src"), 10 * 8192);
    BandwidthThrottle throttle(50'000);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(handler.transfer(p("src"), p("dst"), {}, &throttle));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 2s);
}

TEST(GetHandler, ByProtocolName) {
    EXPECT_TRUE(get_handler("local").has_value());
    EXPECT_TRUE(get_handler("file").has_value());
    EXPECT_NE(dynamic_cast<LocalHandler*>(get_handler("file")->get()), nullptr);
    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {"s3", "Transfer failed: S3 handler requires configuration. Use get_s3_handler() instead."},
        {"gcs", "Transfer failed: GCS handler requires configuration. Use get_gcs_handler() instead."},
        {"azure", "Transfer failed: Azure handler requires configuration. Use get_azure_handler() instead."},
        {"glacier",
         "Transfer failed: Glacier handler requires configuration. Use get_glacier_handler() instead."},
        {"Local", "Transfer failed: Unsupported protocol: Local"},
        {"FILE", "Transfer failed: Unsupported protocol: FILE"},
        {" local", "Transfer failed: Unsupported protocol:  local"},
        {"ftp", "Transfer failed: Unsupported protocol: ftp"},
        {"ftps", "Transfer failed: Unsupported protocol: ftps"},
        {"sftp", "Transfer failed: Unsupported protocol: sftp"},
        {"S3", "Transfer failed: Unsupported protocol: S3"},
        {"", "Transfer failed: Unsupported protocol: "},
    };
    for (const auto& c : cases) {
        const auto r = get_handler(c.name);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), ProtocolError::Kind::TransferFailed);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST_F(LocalCopy, HandlerFromFactoryCopies) {
    sandbox.write_file("a", "data");
    auto h = get_handler("local");
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE((*h)->transfer(p("a"), p("b"), {}, nullptr));
    EXPECT_EQ(read_file(p("b")), "data");
}
