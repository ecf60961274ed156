#include "platform/awaited_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/sandbox.hpp"
#include "platform/unique_fd.hpp"

namespace {
namespace fs = std::filesystem;
using kestrin::platform::AwaitedFiles;
using kestrin::platform::UniqueFd;
using namespace std::chrono_literals;

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Reads the inotify events queued so far, waiting for the first at most `timeout`.
std::vector<std::pair<int, std::uint32_t>> read_events(int fd, std::chrono::milliseconds timeout) {
    std::vector<std::pair<int, std::uint32_t>> out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
    alignas(inotify_event) std::array<char, 4096> buf;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        out.emplace_back(ev->wd, ev->mask);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    return out;
}

// Files held open cost nothing while they stay open: each waits on a watch of its own, and
// nothing is looked at again on a timer. A writer's close, even of an unnamed file linked into
// place, ends the wait.
TEST(AwaitedFiles, FilesHeldOpenWaitOnTheirOwnWatchUntilTheirWritersLetGo) {
    kestrin::testing::Sandbox sandbox;
    const fs::path dir = fs::canonical(sandbox.root());
    UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(ino.get(), 0);
    AwaitedFiles awaited(ino.get());
    const auto now = std::chrono::steady_clock::now();

    constexpr int kHeld = 200;
    std::vector<UniqueFd> writers;
    for (int i = 0; i < kHeld; ++i) {
        const fs::path file = dir / ("held-" + std::to_string(i) + ".csv");
        writers.emplace_back(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_GE(writers.back().get(), 0);
        awaited.add(file, inode_of(file), now);
    }
    // Written unnamed and linked into place: no close ever comes under its name.
    const fs::path linked = dir / "linked.csv";
    UniqueFd unnamed(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_GE(unnamed.get(), 0);
    const std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
    ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW), 0);
    awaited.add(linked, inode_of(linked), now);

    EXPECT_EQ(awaited.size(), kHeld + 1u);
    EXPECT_EQ(awaited.watched(), kHeld + 1u);
    EXPECT_EQ(awaited.next_check(), std::nullopt) << "files held open are looked at on a timer";
    EXPECT_TRUE(awaited.check_due(now + 1h).empty());

    // Closes the writer and takes in the events that follow: the files nobody writes any more.
    const auto close_and_take = [&](UniqueFd& fd) {
        fd = UniqueFd();
        std::vector<fs::path> done;
        for (const auto& [wd, mask] : read_events(ino.get(), 60s)) {
            // The end of a watch dropped before (IN_IGNORED) belongs to no file any more.
            if (mask & IN_IGNORED) continue;
            EXPECT_TRUE(awaited.owns(wd));
            EXPECT_TRUE(mask & IN_CLOSE_WRITE) << mask;
            for (auto& path : awaited.closed(wd)) done.push_back(path);
        }
        return done;
    };
    EXPECT_EQ(close_and_take(unnamed), std::vector<fs::path>{linked});
    EXPECT_EQ(close_and_take(writers[0]), std::vector<fs::path>{dir / "held-0.csv"});
    EXPECT_EQ(awaited.size(), kHeld - 1u);

    // A second writer of the same file: the first one's close is not the end.
    const fs::path shared = dir / "held-1.csv";
    UniqueFd second(::open(shared.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(second.get(), 0);
    EXPECT_EQ(close_and_take(writers[1]), std::vector<fs::path>{});
    EXPECT_EQ(awaited.size(), kHeld - 1u);
    EXPECT_EQ(close_and_take(second), std::vector<fs::path>{shared});

    // A file removed or renamed while it is waited for is forgotten with its watch.
    awaited.forget(dir / "held-2.csv");
    EXPECT_EQ(awaited.size(), kHeld - 3u);
    EXPECT_EQ(awaited.watched(), kHeld - 3u);
}

// Where a file cannot have a watch of its own, it is looked at again, less often the longer it
// stays open, and found once its writer lets go.
TEST(AwaitedFiles, AFileWithoutAWatchOfItsOwnIsLookedAtLessOftenAsItStaysOpen) {
    kestrin::testing::Sandbox sandbox;
    const fs::path file = fs::canonical(sandbox.root()) / "open.csv";
    UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(writer.get(), 0);
    AwaitedFiles awaited(-1);  // every watch fails, as when the user's watches are used up
    auto now = std::chrono::steady_clock::now();
    awaited.add(file, inode_of(file), now);
    EXPECT_EQ(awaited.watched(), 0u);

    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 10; ++i) {
        const auto next = awaited.next_check();
        ASSERT_TRUE(next);
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now));
        EXPECT_TRUE(awaited.check_due(*next - 1ms).empty());
        now = *next;
        EXPECT_TRUE(awaited.check_due(now).empty());
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms,
                                                             6400ms, 10s, 10s, 10s}));
    writer = UniqueFd();
    EXPECT_EQ(awaited.check_due(*awaited.next_check()), std::vector<fs::path>{file});
    EXPECT_EQ(awaited.size(), 0u);
    EXPECT_EQ(awaited.next_check(), std::nullopt);
}

}  // namespace
