/*
 * Exercises LocalHandler through its transfer, checkpoint, size and checksum calls inside a
 * per-test sandbox, along with the get_handler factory and the stop path of local hashing in the
 * FTP and SFTP handlers. Throttles are built on a frozen clock whose sleep only moves that clock
 * forward, so window arithmetic is checked without waiting; one test uses the real clock instead.
 * A Reports helper records every (done, total) pair the callback receives. Several tests change
 * the source or the environment from inside that callback, after the first chunk, to catch changes
 * made mid-copy. File-scope helpers restore the working folder, build FIFOs and sockets, put a
 * deadline on a call that could block, and read a descriptor's offset from /proc.
 */
#include "core/protocols/local_handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/protocols/ftp_handler.hpp"
#include "core/protocols/progress_reports.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "core/retry.hpp"
#include "core/throttle.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/file_status.hpp"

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

using Reports = kestrin::testing::ProgressReports;

namespace {

// A throttle on a frozen clock: it never sleeps for real, and its `consumed`
// shows the bytes requested (with a limit no test reaches).
struct FrozenThrottle {
    // Serves as the throttle's clock; it moves only when the sleep callback below sets it to a
    // deadline.
    BandwidthThrottle::Clock::time_point now{};
    // Counts how often the throttle had to wait for a new window.
    int sleeps = 0;
    BandwidthThrottle throttle;
    // Both lambdas capture this, so a copy of the object would still drive the original's clock;
    // the sleep jumps the clock to the deadline and returns true without sleeping.
    explicit FrozenThrottle(std::uint64_t limit)
        : throttle(
              limit, [this] { return now; },
              [this](BandwidthThrottle::Clock::time_point deadline, std::stop_token) {
                  ++sleeps;
                  now = deadline;
                  return true;
              }) {}
};

// Changes the working folder for a scope (relative paths), restoring it even
// when an assertion leaves the test early.
struct ScopedCwd {
    // Captured before the constructor body changes folder, since members are initialised first.
    fs::path old = fs::current_path();
    explicit ScopedCwd(const fs::path& dir) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old); }
};

// Fixture giving each test a sandbox and one default LocalHandler; p() turns a sandbox-relative
// name into a path string under the sandbox.
class LocalCopy : public kestrin::testing::SandboxTest {
  protected:
    LocalHandler handler;
    std::string p(const std::string& rel) const { return sandbox.path(rel).string(); }
};

}  // namespace

TEST_F(LocalCopy, CopiesReportingEveryChunk) {
    // 3 MiB + 1000 = 3146728 bytes: 384 full 8192-byte chunks and a last chunk of 1000.
    constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 1000;  // several I/O buffers, a short last chunk
    write_random_file(p("src.bin"), kSize);
    // 5000 bytes longer than the source, so a copy that overwrote without truncating would leave a
    // tail behind and fail both the size check and the hash check.
    sandbox.write_file("dst.bin", std::string(kSize + 5000, 'x'));  // longer: must be truncated
    Reports reports;
    // The limit is far above kSize, so the throttle never waits and consumed() ends equal to every
    // byte asked for.
    FrozenThrottle frozen(1'000'000'000'000);
    ASSERT_TRUE(handler.transfer(p("src.bin"), p("dst.bin"), reports.callback(), &frozen.throttle, {}));
    EXPECT_EQ(sha256_file(p("dst.bin")), sha256_file(p("src.bin")));
    EXPECT_EQ(fs::file_size(p("dst.bin")), kSize);

    // Rounds up: (3146728 + 8191) / 8192 = 385 reports, one per chunk.
    const std::uint64_t chunks = (kSize + 8191) / 8192;
    ASSERT_EQ(reports.calls.size(), chunks);
    for (std::size_t i = 0; i < reports.calls.size(); ++i) {
        // Each report carries the running total, capped at kSize for the short last chunk: report
        // 385 gives min(3153920, 3146728) = 3146728.
        EXPECT_EQ(reports.calls[i].first, std::min<std::uint64_t>((i + 1) * 8192, kSize));
        EXPECT_EQ(reports.calls[i].second, kSize);
    }
    EXPECT_EQ(frozen.throttle.consumed(), kSize) << "every byte requested from the throttle";
}

TEST_F(LocalCopy, ThrottleIsAskedPerChunk) {
    // Limit of 4 chunks per window, 10 chunks: chunks 5 and 9 wait for a new window.
    write_random_file(p("src"), 10 * 8192);
    FrozenThrottle frozen(4 * 8192);
    ASSERT_TRUE(handler.transfer(p("src"), p("dst"), {}, &frozen.throttle, {}));
    EXPECT_EQ(frozen.sleeps, 2);
    // After the second wait only chunks 9 and 10 fall in the current window, so consumed() counts
    // 2 * 8192 bytes rather than all ten chunks.
    EXPECT_EQ(frozen.throttle.consumed(), 2u * 8192);
    EXPECT_EQ(sha256_file(p("dst")), sha256_file(p("src")));
}

TEST_F(LocalCopy, EmptySourceNoReportsNoRequests) {
    sandbox.write_file("empty", "");
    Reports reports;
    FrozenThrottle frozen(1000);
    // The folder out does not exist yet, so this also checks that an empty copy still creates both
    // the folder and the file.
    ASSERT_TRUE(handler.transfer(p("empty"), p("out/empty"), reports.callback(), &frozen.throttle, {}));
    EXPECT_TRUE(fs::exists(p("out/empty")));
    EXPECT_EQ(fs::file_size(p("out/empty")), 0u);
    // No chunk is read from an empty source, so the callback never runs and the throttle is never
    // asked, not even for zero bytes.
    EXPECT_TRUE(reports.calls.empty());
    EXPECT_EQ(frozen.throttle.consumed(), 0u);
    EXPECT_EQ(frozen.sleeps, 0);
}

TEST_F(LocalCopy, CreatesTheMissingFolderChain) {
    sandbox.write_file("a.txt", "hello");
    // With a null throttle the copy runs unthrottled; x, y and z must all be created.
    ASSERT_TRUE(handler.transfer(p("a.txt"), p("x/y/z/a.txt"), {}, nullptr, {}));
    EXPECT_EQ(read_file(p("x/y/z/a.txt")), "hello");
}

TEST_F(LocalCopy, RelativeDestinationWithoutFolder) {
    sandbox.write_file("a.txt", "hello");
    // Held in an optional so reset() below can restore the folder before the assertions run,
    // instead of at the end of the scope.
    std::optional<ScopedCwd> cwd(std::in_place, sandbox.root());
    // Both paths are relative and b.txt has no folder part, so there is no parent folder to
    // create.
    const auto r = handler.transfer("a.txt", "b.txt", {}, nullptr, {});
    cwd.reset();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(read_file(p("b.txt")), "hello");
}

TEST_F(LocalCopy, Failures) {
    sandbox.write_file("a.txt", "hello");
    fs::create_directories(p("folder"));
    sandbox.write_file("file", "x");
    // Four failures: a missing source, a folder as source, a folder as destination, and a
    // destination whose parent chain runs through a regular file.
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
        const auto r = handler.transfer(c.source, c.destination, {}, nullptr, {});
        ASSERT_FALSE(r.has_value()) << c.source;
        // Expected messages are compared as prefixes, so any text the handler appends after them
        // is ignored.
        EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << r.error().message();
    }
    // No failing case leaves a partial out behind, and both the folder destination and the source
    // stay as they were.
    EXPECT_FALSE(fs::exists(p("out")));
    EXPECT_TRUE(fs::is_directory(p("folder"))) << "a folder destination is left alone";
    EXPECT_EQ(read_file(p("a.txt")), "hello");
}

TEST_F(LocalCopy, RefusesToCopyAFileOntoItself) {
    write_random_file(p("dir/src"), 20000);
    const std::string digest = sha256_file(p("dir/src"));
    // A hard link shares the source's inode and a symlink resolves to it, so comparing path
    // strings would catch neither.
    fs::create_hard_link(p("dir/src"), p("dir/hard"));
    fs::create_symlink(p("dir/src"), p("dir/soft"));
    // Makes the relative pair src and ./src name dir/src.
    const ScopedCwd cwd(sandbox.path("dir"));
    struct Case {
        std::string source;
        std::string destination;
    } cases[] = {
        {p("dir/src"), p("dir/src")},        {p("dir/src"), p("dir/./src")}, {"src", "./src"},
        {p("dir/src"), p("dir/hard")},       {p("dir/hard"), p("dir/src")},  {p("dir/src"), p("dir/soft")},
        {p("dir/src"), p("dir/../dir/src")},
    };
    // Every spelling must be refused before anything is written: opening the destination with
    // truncation would empty the very file being read, and the hash check would show it.
    for (const auto& c : cases) {
        Reports reports;
        const auto r = handler.transfer(c.source, c.destination, reports.callback(), nullptr, {});
        ASSERT_FALSE(r.has_value()) << c.destination;
        EXPECT_EQ(r.error().kind(), ProtocolError::Kind::DestinationInvalid);
        // The message repeats the destination exactly as given, not a resolved path.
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
    // std::exchange returns false only once, so the change happens on the first progress report
    // and later reports leave the file alone.
    bool appended = false;
    auto grow = handler.transfer(p("grow"), p("grow.out"),
                                 [&](std::uint64_t, std::uint64_t) {
                                     if (!std::exchange(appended, true))
                                         std::ofstream(p("grow"), std::ios::app) << std::string(100, 'z');
                                 },
                                 nullptr, {});
    ASSERT_FALSE(grow.has_value());
    // 3145728 is the size the copy expected at its start; the destination got 3145728 + 100 =
    // 3145828 because later reads picked up the appended bytes.
    EXPECT_EQ(grow.error().message(),
              "Transfer failed: File size mismatch: source 3145728 bytes, destination "
              "3145828 bytes");
    // Shrinks: cut to 1 MiB after the first chunk.
    write_random_file(p("shrink"), kSize);
    bool cut = false;
    auto shrink = handler.transfer(p("shrink"), p("shrink.out"),
                                   [&](std::uint64_t, std::uint64_t) {
                                       if (!std::exchange(cut, true))
                                           fs::resize_file(p("shrink"), 1024 * 1024);
                                   },
                                   nullptr, {});
    ASSERT_FALSE(shrink.has_value());
    // After the cut, reads reach end of file at 1048576 bytes, so the destination stops there
    // while the expected size stays 3145728.
    EXPECT_EQ(shrink.error().message(),
              "Transfer failed: File size mismatch: source 3145728 bytes, destination "
              "1048576 bytes");
}

// A change that keeps the length shows in the modification time, or, where that was put back,
// in the contents: either fails the copy, never reported done, with a text that says which. A
// source removed (or replaced by a rename) while it is copied was copied whole, as it was
// opened: that copy is delivered.
TEST_F(LocalCopy, SourceChangedDuringTheCopyFailsWhatEverItsLengthARemovedOneIsCopiedAsOpened) {
    constexpr std::uint64_t kSize = 3 * 1024 * 1024;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"rewritten in place",
         [](const fs::path& f) {
             // Opening with in|out and no trunc overwrites the first 1024 bytes in place, so the
             // length stays at 3 MiB and only the time and contents differ.
             std::fstream(f, std::ios::binary | std::ios::in | std::ios::out) << std::string(1024, 'x');
         },
         "File changed while it was copied: "},
        {"rewritten, its time put back",
         [](const fs::path& f) {
             // Putting the old write time back hides the change from a time check, leaving only
             // the contents to reveal it.
             const auto when = fs::last_write_time(f);
             std::fstream(f, std::ios::binary | std::ios::in | std::ios::out) << std::string(1024, 'x');
             fs::last_write_time(f, when);
         },
         "File changed while it was copied, its contents but not its size or modification time: "},
        {"removed", [](const fs::path& f) { fs::remove(f); }, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own source, same-1, same-2 and so on, so no case sees the previous
        // one's file.
        const fs::path src = p("same-" + std::to_string(++n));
        write_random_file(src, kSize);
        const std::string sent = sha256_file(src);
        // The status-change time has a coarse clock: a change made from now on gets a later one.
        const auto written = kestrin::platform::file_status(src);
        ASSERT_TRUE(written);
        // Rewrites a probe until its status-change time passes the source's, proving the clock has
        // ticked; otherwise a change in the same tick would carry the recorded time.
        ASSERT_TRUE(kestrin::testing::wait_until([&] {
            std::ofstream(p("probe"), std::ios::trunc) << "tick";
            const auto now = kestrin::platform::file_status(p("probe"));
            return now && now->status_changed_ns > written->status_changed_ns;
        }));
        bool changed = false;
        auto r = handler.transfer(src.string(), src.string() + ".out",
                                  [&](std::uint64_t, std::uint64_t) {
                                      if (!std::exchange(changed, true)) c.change(src);
                                  },
                                  nullptr, {});
        // A null error marks the removed case: the open descriptor still reads the unlinked data,
        // so the copy succeeds and matches the hash taken before.
        if (c.error == nullptr) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(sha256_file(src.string() + ".out"), sent);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        // The message is the case's text followed by the source path.
        EXPECT_EQ(r.error().message(), "Transfer failed: " + std::string(c.error) + src.string());
        // A source that changed is reported as a permanent failure, not one to retry.
        EXPECT_FALSE(kestrin::core::is_retryable(r.error()));
    }
}

TEST_F(LocalCopy, CheckpointOffsetIsIgnored) {
    write_random_file(p("src"), 50000);
    Reports reports;
    // 1000 is the checkpoint offset; the copy still runs from byte 0.
    ASSERT_TRUE(handler.transfer_from_checkpoint(p("src"), p("dst"), reports.callback(), nullptr, 1000, {}));
    EXPECT_EQ(sha256_file(p("dst")), sha256_file(p("src")));
    ASSERT_FALSE(reports.calls.empty());
    // A first report of 8192, one whole chunk, shows the offset of 1000 was not used.
    EXPECT_EQ(reports.calls.front().first, 8192u) << "starts again at byte 0";
}

TEST_F(LocalCopy, SizeAndChecksum) {
    write_random_file(p("src"), 12345);
    EXPECT_EQ(handler.get_file_size(p("src"), {}), 12345u);
    // A missing file gives size 0 rather than an error, unlike the checksum below.
    EXPECT_EQ(handler.get_file_size(p("missing"), {}), 0u);
    EXPECT_EQ(handler.calculate_checksum(p("src"), {}), sha256_file(p("src")));
    const auto missing = handler.calculate_checksum(p("missing"), {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Source file not found: " + p("missing"));
}

TEST_F(LocalCopy, RealThrottleAppliesToTheCopy) {
    // 50 000 bytes per second: 6 chunks in the first window, the rest in the second. The
    // clock and the sleep are the real ones; the sleeps are recorded, so that a copy which
    // waits longer than the first window's end shows without timing the copy.
    write_random_file(p("src"), 10 * 8192);
    // Deadlines passed to the sleep, kept for the checks below.
    std::vector<BandwidthThrottle::Clock::time_point> sleeps;
    const auto t0 = BandwidthThrottle::Clock::now();
    BandwidthThrottle throttle(
        50'000, [] { return BandwidthThrottle::Clock::now(); },
        [&](BandwidthThrottle::Clock::time_point until, std::stop_token) {
            sleeps.push_back(until);
            std::this_thread::sleep_until(until);
            return true;
        });
    // Read right after the throttle is built; the first window is taken to start no later than
    // this, so it ends at most one second later.
    const auto window_opened_by = BandwidthThrottle::Clock::now();
    ASSERT_TRUE(handler.transfer(p("src"), p("dst"), {}, &throttle, {}));
    // 10 chunks are 81920 bytes; 6 chunks (49152) fit under 50000 and a seventh would make 57344,
    // so the last four wait for the second window, one second in.
    EXPECT_GE(BandwidthThrottle::Clock::now() - t0, 1s);
    // One sleep to the first window's end (none when a busy machine got there first).
    EXPECT_LE(sleeps.size(), 1U);
    for (const auto until : sleeps) EXPECT_LE(until, window_opened_by + 1s);
    EXPECT_EQ(sha256_file(p("dst")), sha256_file(p("src")));
}

TEST(GetHandler, ByProtocolName) {
    EXPECT_TRUE(get_handler("local").has_value());
    EXPECT_TRUE(get_handler("file").has_value());
    // The dynamic_cast checks the concrete type behind the returned pointer for the file alias.
    EXPECT_NE(dynamic_cast<LocalHandler*>(get_handler("file")->get()), nullptr);
    // Names match exactly: case and spaces count, cloud stores point to their own factories, and
    // FTP, FTPS and SFTP are not offered here; the name is appended unchanged, hence the double
    // space for " local".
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
        // Every refusal is a TransferFailed error, the cloud names included.
        EXPECT_EQ(r.error().kind(), ProtocolError::Kind::TransferFailed);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST_F(LocalCopy, HandlerFromFactoryCopies) {
    sandbox.write_file("a", "data");
    auto h = get_handler("local");
    ASSERT_TRUE(h.has_value());
    // The factory's handler is called through the returned pointer to the base type.
    ASSERT_TRUE((*h)->transfer(p("a"), p("b"), {}, nullptr, {}));
    EXPECT_EQ(read_file(p("b")), "data");
}

namespace {

// A FIFO, a device and a socket: none of them may be read as a source.
struct NonRegularFiles {
    fs::path fifo;
    fs::path socket;
    // Creates the FIFO and a bound Unix socket; binding is what puts the socket file on disk.
    explicit NonRegularFiles(const kestrin::testing::Sandbox& sandbox)
        : fifo(sandbox.path("pipe.csv")), socket(sandbox.path("sock")) {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf bounds the path to sun_path and always NUL-terminates it.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        EXPECT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~NonRegularFiles() { ::close(socket_fd); }
    // Lets a reader stuck in opening the FIFO go on, so that a failing test ends.
    void release_fifo_reader() const {
        // A non-blocking open for writing succeeds only when someone has the FIFO open for
        // reading; opening and closing lets a blocked reader's open return and then see end of
        // file.
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
    }
    // Stays -1 until the constructor's socket call; closed in the destructor.
    int socket_fd = -1;
};

// Runs f on its own thread and waits up to 60 seconds; on timeout it records a failure and frees a
// FIFO reader, so get() can return instead of hanging the suite.
template <typename F>
auto run_with_deadline(F&& f, const NonRegularFiles& files) {
    auto done = std::async(std::launch::async, std::forward<F>(f));
    if (done.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the source was opened in a way that waits";
        files.release_fifo_reader();
    }
    return done.get();
}

}  // namespace

TEST_F(LocalCopy, SourcesThatAreNotRegularFilesFailAtOnce) {
    const NonRegularFiles files(sandbox);
    // /dev/null is a character device, the third kind that must be refused.
    const std::string null_device = "/dev/null";
    for (const std::string& source : {files.fifo.string(), files.socket.string(), null_device}) {
        Reports reports;
        const auto copied = run_with_deadline(
            [&] { return handler.transfer(source, p("out/copy"), reports.callback(), nullptr, {}); }, files);
        ASSERT_FALSE(copied.has_value()) << source;
        // A fixed message marked not retryable, since a retry would meet the same kind of file.
        EXPECT_EQ(copied.error().message(), "IO error: " + source + " is not a regular file");
        EXPECT_FALSE(kestrin::core::is_retryable_error(copied.error().message()));
        EXPECT_TRUE(reports.calls.empty());
        // out/copy must not exist afterwards, so the refusal comes before the destination file is
        // created.
        EXPECT_FALSE(fs::exists(p("out/copy"))) << "nothing is created for " << source;

        // The checksum must refuse the same sources in the same words.
        const auto sum = run_with_deadline([&] { return handler.calculate_checksum(source, {}); }, files);
        ASSERT_FALSE(sum.has_value()) << source;
        EXPECT_EQ(sum.error().message(), "IO error: " + source + " is not a regular file");
    }
}

TEST_F(LocalCopy, HandlerRefusingLinksCopiesOnlyTheFileItself) {
    sandbox.write_file("real/file.csv", "mine");
    sandbox.write_file("secret/key", "private");
    // swapped.csv is a symlink standing where a file would be; linked points at the secret folder,
    // so linked/key has a link in a parent part of the path.
    fs::create_symlink(p("secret/key"), p("real/swapped.csv"));
    fs::create_directory_symlink(p("secret"), p("linked"));
    // Built with SourceLinks::refuse; the fixture's handler keeps the default, which follows
    // links.
    const LocalHandler strict(kestrin::platform::SourceLinks::refuse);
    struct Case {
        std::string source;
        bool copies;
    } cases[] = {
        {p("real/file.csv"), true},
        {p("real/swapped.csv"), false},  // the file replaced by a link
        {p("linked/key"), false},        // a link further up the path
    };
    for (const auto& c : cases) {
        const auto strict_copy = strict.transfer(c.source, p("out/strict"), {}, nullptr, {});
        EXPECT_EQ(strict_copy.has_value(), c.copies) << c.source;
        if (!c.copies) {
            EXPECT_EQ(strict_copy.error().message(),
                      "IO error: " + c.source + " is reached through a symbolic link");
            EXPECT_FALSE(fs::exists(p("out/strict")));
        }
        // The ordinary handler follows links as cp does.
        EXPECT_TRUE(handler.transfer(c.source, p("out/plain"), {}, nullptr, {}).has_value()) << c.source;
        // Cleared after each case so a refused case can check that out/strict is absent.
        fs::remove(p("out/strict"));
    }
}

TEST_F(LocalCopy, NewDestinationTakesTheSourcePermissionBits) {
    // A fixed umask of 022 makes the created bits predictable: 0666 & ~022 = 0644.
    const mode_t old_mask = ::umask(022);
    struct Case {
        mode_t source;
        mode_t created;
    } cases[] = {{0600, 0600}, {0640, 0640}, {0755, 0755}, {0666, 0644}, {04755, 0755}};
    for (const auto& c : cases) {
        sandbox.write_file("src", "data");
        ASSERT_EQ(::chmod(p("src").c_str(), c.source), 0);
        // Removed first so each case creates the destination fresh instead of keeping the previous
        // case's bits.
        fs::remove(p("new"));
        ASSERT_TRUE(handler.transfer(p("src"), p("new"), {}, nullptr, {}).has_value());
        struct stat st {};
        ASSERT_EQ(::stat(p("new").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.created) << std::oct << c.source;
    }
    // An existing destination keeps its own bits, as with cp.
    sandbox.write_file("kept", "old");
    ASSERT_EQ(::chmod(p("kept").c_str(), 0604), 0);
    ASSERT_TRUE(handler.transfer(p("src"), p("kept"), {}, nullptr, {}).has_value());
    struct stat kept {};
    ASSERT_EQ(::stat(p("kept").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0604u);
    ::umask(old_mask);
}

TEST_F(LocalCopy, ProgressNeverRunsAheadOfTheDestination) {
    constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 77;
    write_random_file(p("src"), kSize);
    std::uint64_t ahead = 0;
    std::uint64_t last = 0;
    // Stats the destination on each report; a report arriving before the file exists, or whose
    // done exceeds the size on disk, counts as ahead.
    const ProgressCallback check = [&](std::uint64_t done, std::uint64_t) {
        last = done;
        struct stat st {};
        if (::stat(p("dst").c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < done) ++ahead;
    };
    ASSERT_TRUE(handler.transfer(p("src"), p("dst"), check, nullptr, {}).has_value());
    EXPECT_EQ(ahead, 0u) << "reports for bytes not yet written";
    // The last report must be the full 3 MiB + 77 bytes.
    EXPECT_EQ(last, kSize);
}

TEST_F(LocalCopy, FullDestinationReportsOnlyWhatLanded) {
    // A file-size limit stands in for a full disk: writes past it fail (EFBIG).
    constexpr rlim_t kRoom = 100'000;
    write_random_file(p("src"), 3 * 1024 * 1024);
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the
    // process.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    // Only the soft limit is lowered, so the saved limit can be restored afterwards.
    limit.rlim_cur = kRoom;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Reports reports;
    // The limit and the signal handler are restored right after this call, before any assertion
    // can end the test.
    const auto copied = handler.transfer(p("src"), p("dst"), reports.callback(), nullptr, {});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(), "IO error: File too large (os error 27)");
    const std::uint64_t landed = fs::file_size(p("dst"));
    EXPECT_LE(landed, kRoom);
    ASSERT_FALSE(reports.calls.empty());
    // The last report may not exceed the bytes the file really holds, so a chunk whose write
    // failed must not be reported.
    EXPECT_LE(reports.calls.back().first, landed);
}

TEST_F(LocalCopy, CopiesAcrossFileSystems) {
    // The kernel copy may be refused between file systems; the bytes still arrive.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // The process id keeps concurrent runs from sharing one file.
    const fs::path shm = fs::path("/dev/shm") / ("kestrin-copy-" + std::to_string(::getpid()));
    // 2 MiB + 5 = 2097157 bytes.
    write_random_file(shm, 2 * 1024 * 1024 + 5);
    Reports reports;
    const auto copied = handler.transfer(shm.string(), p("dst"), reports.callback(), nullptr, {});
    // Hashed before removal, so the shared-memory file is gone before any assertion can leave the
    // test.
    const std::string want = sha256_file(shm);
    fs::remove(shm);
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    EXPECT_EQ(sha256_file(p("dst")), want);
    // One report per 8192-byte chunk, whichever copy path was taken: (2097157 + 8191) / 8192 =
    // 257.
    EXPECT_EQ(reports.calls.size(), (2u * 1024 * 1024 + 5 + 8191) / 8192);
}

namespace {

// How far the test process has read `file` through any descriptor it holds open on it, or
// nothing while no descriptor is open on it.
std::optional<std::uint64_t> read_position(const fs::path& file) {
    std::error_code ec;
    // The error_code overloads keep a failing scan from throwing; a failed read_symlink yields an
    // empty path that matches nothing.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        // Exact comparison: link targets in /proc are resolved absolute paths, so file must be
        // canonical to match.
        if (fs::read_symlink(entry.path(), link_ec) != file) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::uint64_t pos = 0;
        // The first line of an fdinfo file is pos: followed by the descriptor's current offset.
        if (info >> key >> pos && key == "pos:") return pos;
    }
    return std::nullopt;
}

}  // namespace

TEST_F(LocalCopy, ChecksumOfALocalFileEndsAtTheStop) {
    // A dashboard job hashing a big file at shutdown must not hold the shutdown: every
    // handler's local hashing gives up at the next chunk once the stop is requested. The
    // file is sparse, so its 4 GiB cost no disk.
    const fs::path big = fs::canonical(sandbox.root()) / "big.bin";
    { std::ofstream touch(big); }
    // Grows the empty file to 4 GiB without writing data, far more than any hashing can finish
    // before the stop.
    ASSERT_EQ(::truncate(big.c_str(), std::int64_t{4} << 30), 0);

    // Both point at the loopback address; they are asked only for a checksum of the local file.
    const kestrin::core::protocols::FtpHandler ftp("127.0.0.1", "u", std::nullopt, 21, false);
    const kestrin::core::protocols::SftpHandler sftp("127.0.0.1", "u", std::nullopt, std::nullopt, 22);
    const std::pair<const char*, const kestrin::core::protocols::ProtocolHandler*> handlers[] = {
        {"local", &handler}, {"ftp", &ftp}, {"sftp", &sftp}};
    for (const auto& [name, h] : handlers) {
        std::stop_source stop;
        auto sum = std::async(std::launch::async,
                              [&, h = h] { return h->calculate_checksum(big.string(), stop.get_token()); });
        // Waits for the hashing to have read something, however slow the machine is.
        while (sum.wait_for(0ms) != std::future_status::ready && read_position(big).value_or(0) == 0) {
            std::this_thread::yield();
        }
        stop.request_stop();
        // Allows two seconds to end after the stop, against the far longer time a full 4 GiB hash
        // would take.
        const bool ended = sum.wait_for(2s) == std::future_status::ready;
        EXPECT_TRUE(ended) << name << ": the hashing went on after the stop";
        const auto result = sum.get();
        ASSERT_FALSE(result.has_value()) << name;
        // The error must be the shared stopped-transfer error, not some other failure.
        EXPECT_EQ(result.error().message(), kestrin::core::protocols::transfer_stopped().message()) << name;
    }
}
