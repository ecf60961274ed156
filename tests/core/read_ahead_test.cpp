// The read-ahead that feeds an upload: it hands out the file's bytes in order, whole, and the
// digest of exactly what it handed out; it ends early at a file that is shorter than measured,
// ends a wait when asked to stop, and lets go at once when it is dropped half way.
#include "core/read_ahead.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "core/checksum.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/regular_file.hpp"

namespace kestrin::core {
namespace {

namespace fs = std::filesystem;
using ReadAheadTest = kestrin::testing::SandboxTest;

std::string sha256_of(std::string_view text) {
    Sha256 digest;
    digest.update(text);
    return digest.hex_digest();
}

// Everything `ahead` hands out, taken `piece` bytes at a time.
std::string drain(ReadAhead& ahead, std::size_t piece) {
    std::string out;
    std::vector<std::byte> buffer(piece);
    for (;;) {
        const auto n = ahead.read(buffer);
        if (!n || *n == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

TEST_F(ReadAheadTest, HandsOutTheRangeInOrderWithTheDigestOfWhatItHandedOut) {
    const auto file =
        kestrin::testing::write_random_file(sandbox.path("src"), 5 * ReadAhead::kBlockSize + 12345, 3);
    const std::string content = kestrin::testing::read_file(file);
    auto fd = platform::open_regular_file(file);
    ASSERT_TRUE(fd);
    struct Case {
        std::uint64_t counted_from;
        std::uint64_t from;
        std::uint64_t length;
        std::size_t piece;
    };
    const std::vector<Case> cases = {
        {0, 0, content.size(), 65536},
        {0, 0, content.size(), 3 * ReadAhead::kBlockSize},
        {0, 8192, content.size() - 8192, 1000},      // a resume: the first 8 KiB count too
        {8192, 8192, content.size() - 8192, 65536},  // only what this upload sends
        {0, 0, 0, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "+" + std::to_string(c.length));
        ReadAhead ahead(*fd, c.counted_from, c.from, c.length);
        EXPECT_TRUE(drain(ahead, c.piece) == content.substr(c.from, c.length));
        const SentRange sent = ahead.sent();
        EXPECT_EQ(sent.from, c.counted_from);
        EXPECT_EQ(sent.length, c.from + c.length - c.counted_from);
        const auto digest = sent.digest();
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, sha256_of(std::string_view(content).substr(c.counted_from, sent.length)));
    }
}

TEST_F(ReadAheadTest, AShorterFileEndsEarlyAndAnUnreadRestHasNoDigest) {
    const auto file = kestrin::testing::write_random_file(sandbox.path("src"), 3 * ReadAhead::kBlockSize, 4);
    auto fd = platform::open_regular_file(file);
    ASSERT_TRUE(fd);
    {
        ReadAhead ahead(*fd, 0, 0, 4 * ReadAhead::kBlockSize);  // measured longer than it is
        EXPECT_EQ(drain(ahead, 65536).size(), 3 * ReadAhead::kBlockSize);
        EXPECT_TRUE(ahead.sent().digest());
    }
    {
        ReadAhead ahead(*fd, 0, 0, 3 * ReadAhead::kBlockSize);
        std::vector<std::byte> buffer(100);
        ASSERT_TRUE(ahead.read(buffer));
        // Most of it read ahead and never handed out: that was not sent.
        EXPECT_FALSE(ahead.sent().digest());
    }
}

TEST_F(ReadAheadTest, AStopEndsAWaitAndADroppedReadAheadLetsGo) {
    const auto file = kestrin::testing::write_random_file(sandbox.path("src"),
                                                          2 * ReadAhead::kBlocks * ReadAhead::kBlockSize, 5);
    auto fd = platform::open_regular_file(file);
    ASSERT_TRUE(fd);
    std::stop_source stop;
    stop.request_stop();
    ReadAhead stopped(*fd, 0, 0, ReadAhead::kBlockSize);
    std::vector<std::byte> buffer(10);
    const auto n = stopped.read(buffer, stop.get_token());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), std::error_code(ECANCELED, std::generic_category()));
    // Its reader waits for room after four blocks; dropping it ends that wait.
    for (int i = 0; i < 20; ++i) ReadAhead dropped(*fd, 0, 0, 2 * ReadAhead::kBlocks * ReadAhead::kBlockSize);
}

}  // namespace
}  // namespace kestrin::core
