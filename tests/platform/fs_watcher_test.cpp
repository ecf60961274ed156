/*
 * Drives FsWatcher with real file-system changes in a sandbox. The fixture registers a watcher on
 * root/in and collects each notification under a mutex, splitting events from errors. Tests then
 * read copies of what has been collected. The settle helper writes a marker file and waits for its
 * event, so any change made before it has been reported by then. The tests cover close-driven
 * reporting, renames, moves, folders registered as they appear, queue overflow and teardown. They
 * also cover the event debug form, path display and the channel type.
 */
#include "platform/fs_watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/channel.hpp"

namespace fs = std::filesystem;
using kestrin::platform::FsEvent;
using kestrin::platform::FsEventKind;
using kestrin::platform::FsNotification;
using kestrin::platform::FsWatcher;
using kestrin::platform::RenameMode;
using kestrin::testing::wait_until;

namespace {

// Records every notification of a watcher on a canonical sandbox folder.
class FsWatcherTest : public kestrin::testing::SandboxTest {
  protected:
    // The root is canonicalised so that the paths the tests build compare equal to the paths the
    // watcher reports, even when the sandbox path runs through a link.
    void SetUp() override {
        root = fs::canonical(sandbox.root());
        dir = root / "in";
        fs::create_directories(dir);
        // The handler runs on the watcher's own thread while the test reads from the main thread,
        // which is why both sides go through the mutex.
        auto w = FsWatcher::create([this](FsNotification n) {
            std::lock_guard lock(mutex);
            if (n) {
                events.push_back(std::move(*n));
            } else {
                errors.push_back(n.error());
            }
        });
        ASSERT_TRUE(w) << w.error();
        watcher = std::move(*w);
        // The folder is registered before any test makes a change, so the first change is already
        // covered.
        ASSERT_TRUE(watcher->watch(dir));
    }

    // Returns a copy made under the lock, so callers can scan it while the handler keeps
    // appending.
    std::vector<FsEvent> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }

    // Events about `path` (any of its paths) seen so far.
    std::vector<FsEvent> events_for(const fs::path& path) {
        // Matches on exact path equality against every path of an event, so a rename event counts
        // for both its old and its new name.
        std::vector<FsEvent> out;
        for (auto& e : snapshot()) {
            if (std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end()) out.push_back(e);
        }
        return out;
    }

    // Writes a marker file and waits for its event: every change made before it
    // has been reported by then, since the kernel queue keeps their order.
    void settle(const fs::path& folder) {
        // The counter gives each marker its own name, e.g. the second settle writes "marker-2".
        // Markers land in the events too, which is why tests filter by path or drop the last
        // event.
        const fs::path marker = folder / fmt::format("marker-{}", ++markers);
        std::ofstream(marker) << "m";
        ASSERT_TRUE(wait_until([&] { return !events_for(marker).empty(); })) << marker;
    }

    // Builds an expected event for comparison with ==, so the defaults here must match what the
    // watcher fills in for ordinary events.
    static FsEvent ev(FsEventKind kind, std::vector<fs::path> paths, bool folder = false,
                      RenameMode rename = RenameMode::both) {
        FsEvent e;
        e.kind = kind;
        e.folder = folder;
        e.rename = rename;
        e.paths = std::move(paths);
        return e;
    }

    fs::path root, dir;
    std::mutex mutex;
    std::vector<FsEvent> events;
    std::vector<std::string> errors;
    std::unique_ptr<FsWatcher> watcher;
    int markers = 0;
};

// 50 writes of 10 bytes (500 bytes) go to a file that stays open. The settle proves nothing was
// reported yet; after the close, exactly one data change is expected.
TEST_F(FsWatcherTest, FileWrittenInManyWritesIsReportedOnceAfterItsClose) {
    const fs::path file = dir / "slow.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    settle(dir);
    EXPECT_TRUE(events_for(file).empty()) << "reported before it was closed";
    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return !events_for(file).empty(); }));
    settle(dir);
    EXPECT_EQ(events_for(file), std::vector{ev(FsEventKind::data_changed, {file})});
}

// Creating and closing an empty file counts as one change; reopening it to append counts as a
// second, for a total of 2.
TEST_F(FsWatcherTest, EmptyNewFileAndRewriteEachReportOneDataChange) {
    const fs::path file = dir / "a.csv";
    std::ofstream(file).close();
    settle(dir);
    EXPECT_EQ(events_for(file).size(), 1u);
    std::ofstream(file, std::ios::app) << "more";
    settle(dir);
    EXPECT_EQ(events_for(file).size(), 2u);
}

// Links `fd` (an unnamed temporary file) at `to`.
bool link_unnamed(int fd, const fs::path& to) {
    // Following the /proc link with AT_SYMLINK_FOLLOW gives an O_TMPFILE file its first name. The
    // result is false if linkat fails.
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Three ways of making a file appear; each must yield exactly one event, either created or
// data_changed.
TEST_F(FsWatcherTest, FilesThatAppearByALinkAreReportedOnce) {
    sandbox.write_file("outside/done.csv", "complete");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"written unnamed, linked, then closed",
         [&](const fs::path& file) {
             // O_TMPFILE opens a file in dir that has no name until link_unnamed runs.
             const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "data", 4), 4);
             ASSERT_TRUE(link_unnamed(fd, file));
             ::close(fd);
         }},
        {"hard link to a complete file",
         [&](const fs::path& file) { fs::create_hard_link(sandbox.path("outside/done.csv"), file); }},
        {"written the usual way", [&](const fs::path& file) { std::ofstream(file) << "usual"; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / fmt::format("arrival-{}.csv", ++n);
        c.make(file);
        ASSERT_TRUE(wait_until([&] { return !events_for(file).empty(); }));
        settle(dir);
        const auto seen = events_for(file);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].kind == FsEventKind::created || seen[0].kind == FsEventKind::data_changed)
            << seen[0].debug_string();
    }
    // The kernel's name for the unnamed file never exists and is never reported.
    const int unlinked = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0644);
    // This temporary file is written and closed without ever being linked.
    ASSERT_GE(unlinked, 0);
    ASSERT_EQ(::write(unlinked, "gone", 4), 4);
    ::close(unlinked);
    // The loop below then checks that no reported path's final name starts with '#'.
    settle(dir);
    for (const auto& e : snapshot()) {
        for (const auto& path : e.paths) EXPECT_NE(path.filename().native().front(), '#') << e.debug_string();
    }
}

// Unlike the first case above, the file is named before its data is written, and its writer keeps
// it open across the settle.
TEST_F(FsWatcherTest, ALinkedFileStillBeingWrittenIsReportedOnceItsWriterLetsGo) {
    const fs::path file = dir / "growing.csv";
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(link_unnamed(fd, file));
    ASSERT_EQ(::write(fd, "part", 4), 4);
    settle(dir);
    EXPECT_TRUE(events_for(file).empty()) << "reported while its writer still holds it";
    ::close(fd);
    // No close event carries its name: the file arrived complete at this moment.
    ASSERT_TRUE(wait_until([&] { return !events_for(file).empty(); }));
    settle(dir);
    // The expected kind is created, not data_changed.
    EXPECT_EQ(events_for(file), std::vector{ev(FsEventKind::created, {file})});
}

// Both files are made and settled first, then the events are cleared, so only the three renames
// and the marker remain.
TEST_F(FsWatcherTest, RenamesCarryOldNewOrBothNames) {
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    std::ofstream(dir / "a.tmp") << "x";
    std::ofstream(outside / "b.csv") << "y";
    settle(dir);
    {
        std::lock_guard lock(mutex);
        events.clear();
    }

    // A rename within dir carries both names, a move in from outside carries only the new name
    // (to), and a move out carries only the old name (from).
    fs::rename(dir / "a.tmp", dir / "a.csv");
    fs::rename(outside / "b.csv", dir / "b.csv");
    fs::rename(dir / "a.csv", outside / "a.csv");
    settle(dir);
    auto got = snapshot();
    // The marker was written last, and kernel order puts its event last.
    got.pop_back();  // the marker
    EXPECT_EQ(got, (std::vector{
                       ev(FsEventKind::name_changed, {dir / "a.tmp", dir / "a.csv"}),
                       ev(FsEventKind::name_changed, {dir / "b.csv"}, false, RenameMode::to),
                       ev(FsEventKind::name_changed, {dir / "a.csv"}, false, RenameMode::from),
                   }));
}

TEST_F(FsWatcherTest, RemovalIsReportedAsRemoved) {
    std::ofstream(dir / "gone.txt") << "x";
    settle(dir);
    fs::remove(dir / "gone.txt");
    settle(dir);
    auto got = events_for(dir / "gone.txt");
    // The first of the two events is the creation of the file.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], ev(FsEventKind::removed, {dir / "gone.txt"}));
}

// One call creates three nested folders; the watcher must register each one, so the test waits for
// the deepest before writing into it.
TEST_F(FsWatcherTest, SubfoldersCreatedLaterAreWatched) {
    const fs::path deep = dir / "a" / "b" / "c";
    fs::create_directories(deep);
    ASSERT_TRUE(wait_until([&] { return watcher->is_watched(deep); }));
    std::ofstream(deep / "f.txt") << "x";
    settle(deep);
    EXPECT_EQ(events_for(deep / "f.txt"), std::vector{ev(FsEventKind::data_changed, {deep / "f.txt"})});
    // The event for the new folder itself carries folder=true.
    EXPECT_EQ(events_for(dir / "a"), std::vector{ev(FsEventKind::created, {dir / "a"}, true)});
}

// 20 batches of 3 files make 60 files of 0, 1000 and 2000 bytes. Each file is written in the same
// moment its folder is made.
TEST_F(FsWatcherTest, FilesWrittenRightAfterTheirFolderIsCreatedAreEachReportedOnce) {
    // The files race the registration of their new folder: each must be reported
    // exactly once, whether by its close or by the scan of the new folder.
    std::vector<fs::path> files;
    for (int i = 0; i < 20; ++i) {
        const fs::path batch = dir / fmt::format("batch{}", i) / "deep";
        fs::create_directories(batch);
        for (int k = 0; k < 3; ++k) {
            files.push_back(batch / fmt::format("f{}.csv", k));
            std::ofstream(files.back()) << std::string(1000 * k, 'x');
        }
    }
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(files.begin(), files.end(), [&](auto& f) { return !events_for(f).empty(); });
    }));
    settle(dir);
    for (auto& f : files) {
        auto got = events_for(f);
        // Printing the first and last event shows which two reports a duplicate came from.
        EXPECT_EQ(got.size(), 1u) << f << " " << got.front().debug_string() << " "
                                  << got.back().debug_string();
    }
}

// Registering folders that are already watched must not add watches or duplicate events.
TEST_F(FsWatcherTest, RegisteringAgainOrFromAboveReportsEachChangeOnce) {
    fs::create_directories(dir / "sub");
    ASSERT_TRUE(wait_until([&] { return watcher->is_watched(dir / "sub"); }));
    const auto count = watcher->watch_count();
    // What every synchronisation does: register the same folders again, in any order.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(watcher->watch(dir / "sub"));
        ASSERT_TRUE(watcher->watch(dir));
    }
    // The count is unchanged after three rounds of registering again.
    EXPECT_EQ(watcher->watch_count(), count);
    ASSERT_TRUE(watcher->watch(root));  // a folder above: registers only what is new
    // The count starts at 1 because recursive_directory_iterator leaves out root itself. For
    // example, root, in and in/sub give 3.
    std::size_t folders = 1;
    for (auto& e : fs::recursive_directory_iterator(root)) folders += e.is_directory() ? 1 : 0;
    EXPECT_EQ(watcher->watch_count(), folders);
    std::ofstream(dir / "sub" / "x.csv") << "x";
    settle(dir / "sub");
    EXPECT_EQ(events_for(dir / "sub" / "x.csv").size(), 1u);
}

// The error text names the folder, followed by the system's message for a missing path.
TEST_F(FsWatcherTest, WatchingAMissingFolderFails) {
    auto r = watcher->watch(root / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to watch folder " + (root / "missing").string() + ": No such file or directory");
}

// Files that are complete when their folder is moved in are reported as created, including one a
// level deeper. A file still open for writing waits for its close.
TEST_F(FsWatcherTest, FolderMovedInReportsItsCompleteFilesButWaitsForOpenOnes) {
    const fs::path staging = root / "staging" / "batch";
    fs::create_directories(staging / "inner");
    std::ofstream(staging / "done.csv") << "complete";
    std::ofstream(staging / "inner" / "deep.csv") << "complete";
    const int fd = ::open((staging / "busy.csv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "part", 4), 4);

    fs::rename(staging, dir / "batch");
    const fs::path moved = dir / "batch";
    ASSERT_TRUE(wait_until([&] { return !events_for(moved / "done.csv").empty(); }));
    settle(moved);
    // The moved folder itself is a folder event with only its new name, in mode to.
    EXPECT_EQ(events_for(moved), std::vector{ev(FsEventKind::name_changed, {moved}, true, RenameMode::to)});
    EXPECT_EQ(events_for(moved / "done.csv"), std::vector{ev(FsEventKind::created, {moved / "done.csv"})});
    EXPECT_EQ(events_for(moved / "inner" / "deep.csv"),
              std::vector{ev(FsEventKind::created, {moved / "inner" / "deep.csv"})});
    EXPECT_TRUE(events_for(moved / "busy.csv").empty()) << "reported while still being written";

    ASSERT_EQ(::write(fd, "-rest", 5), 5);
    ::close(fd);
    settle(moved);
    // busy.csv is reported only after its writer closes it, and as data_changed.
    EXPECT_EQ(events_for(moved / "busy.csv"),
              std::vector{ev(FsEventKind::data_changed, {moved / "busy.csv"})});
}

// A rename within the watched tree must carry the existing watches over to the new paths.
TEST_F(FsWatcherTest, FolderRenamedInsideReportsNewPathsAndMovedOutIsDropped) {
    fs::create_directories(dir / "old" / "kid");
    ASSERT_TRUE(wait_until([&] { return watcher->is_watched(dir / "old" / "kid"); }));
    const auto count = watcher->watch_count();

    fs::rename(dir / "old", dir / "new");
    ASSERT_TRUE(wait_until([&] { return watcher->is_watched(dir / "new" / "kid"); }));
    EXPECT_FALSE(watcher->is_watched(dir / "old"));
    std::ofstream(dir / "new" / "kid" / "f.txt") << "x";
    settle(dir / "new" / "kid");
    EXPECT_EQ(events_for(dir / "new" / "kid" / "f.txt").size(), 1u);

    fs::rename(dir / "new", root / "away");
    // Moving "new" out of the tree drops its watch and that of "new/kid", hence count - 2.
    ASSERT_TRUE(wait_until([&] { return watcher->watch_count() == count - 2; }));
    // Writes in the folder that moved away must not be reported under any path.
    std::ofstream(root / "away" / "kid" / "g.txt") << "x";
    settle(dir);
    for (auto& e : snapshot()) {
        for (auto& p : e.paths)
            EXPECT_EQ(p.filename().string().find("g.txt"), std::string::npos) << e.debug_string();
    }
}

// Removing a registered folder or moving it away drops every watch, to a count of 0, and the
// folder can then be registered again.
TEST_F(FsWatcherTest, RegisteredFolderRemovedOrMovedAwayCanBeRegisteredAgain) {
    fs::create_directories(dir / "sub");
    ASSERT_TRUE(wait_until([&] { return watcher->is_watched(dir / "sub"); }));
    fs::remove_all(dir);
    ASSERT_TRUE(wait_until([&] { return watcher->watch_count() == 0; }));
    fs::create_directories(dir);
    ASSERT_TRUE(watcher->watch(dir));
    fs::rename(dir, root / "moved");  // its events would carry stale paths
    ASSERT_TRUE(wait_until([&] { return watcher->watch_count() == 0; }));
    std::ofstream(root / "moved" / "stale.txt") << "x";
    fs::create_directories(dir);
    ASSERT_TRUE(watcher->watch(dir));
    settle(dir);
    // stale.txt is reported under neither its real path nor the reused name.
    EXPECT_TRUE(events_for(root / "moved" / "stale.txt").empty());
    EXPECT_TRUE(events_for(dir / "stale.txt").empty());
}

TEST_F(FsWatcherTest, FolderRemovedWhileHeldOpenAndMadeAgainIsWatched) {
    // While something holds a removed folder open, its watch lives on (the kernel drops it
    // only when the last holder lets go), so its name is still registered when a new folder
    // of that name appears.
    fs::create_directories(dir / "sub");
    ASSERT_TRUE(wait_until([&] { return watcher->is_watched(dir / "sub"); }));
    // The open descriptor keeps the removed folder alive while a new folder of the same name is
    // made.
    const int held_sub = ::open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_sub, 0);
    fs::remove(dir / "sub");
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "a.txt") << "x";
    settle(dir / "sub");
    EXPECT_EQ(events_for(dir / "sub" / "a.txt").size(), 1u);

    // The same for a registered folder that its owner registers again.
    const int held_top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_top, 0);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(watcher->watch(dir));
    std::ofstream(dir / "b.txt") << "x";
    settle(dir);
    EXPECT_EQ(events_for(dir / "b.txt").size(), 1u);
    ::close(held_sub);
    ::close(held_top);
}

TEST_F(FsWatcherTest, WritersOpeningFilesWhileANewFolderIsScannedDoNotEndTheProcess) {
    // The scan of a folder that appears asks, per file, whether a writer still has it open,
    // by taking a read lease for a moment. A writer's open in that moment breaks the lease,
    // which signals the process: the default signal (SIGIO) would end it. The moment is
    // short, so writers keep opening the files while several folders are scanned.
    constexpr int kFiles = 100;
    constexpr int kOpensPerWriter = 1500;  // bounded, so the kernel queue does not overflow
    // 60 rounds, each moving in a fresh folder of 100 complete files while two writers keep
    // opening them.
    for (int round = 0; round < 60; ++round) {
        const fs::path staging = root / fmt::format("staging{}", round) / "batch";
        fs::create_directories(staging);
        for (int i = 0; i < kFiles; ++i) std::ofstream(staging / fmt::format("f{}.csv", i)) << "complete";
        const fs::path moved = dir / fmt::format("batch{}", round);
        std::vector<std::jthread> writers;
        for (int w = 0; w < 2; ++w) {
            // Writer 0 opens the even-numbered files and writer 1 the odd ones, stepping by 2
            // modulo 100 for at most 1500 opens each.
            writers.emplace_back([this, &moved, w](std::stop_token stop) {
                // The files are looked at once the folder is registered.
                while (!watcher->is_watched(moved) && !stop.stop_requested()) std::this_thread::yield();
                for (int n = 0, i = w; n < kOpensPerWriter && !stop.stop_requested();
                     ++n, i = (i + 2) % kFiles) {
                    // With O_NONBLOCK an open that would break a lease fails at once instead of
                    // blocking, so a failed open is simply skipped.
                    const int fd = ::open((moved / fmt::format("f{}.csv", i)).c_str(),
                                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                }
            });
        }
        fs::rename(staging, moved);
        ASSERT_TRUE(wait_until([&] { return watcher->is_watched(moved); }));
        for (auto& w : writers) w.join();
        settle(moved);
        // Clearing each round keeps the event list, and the copies made of it, small.
        std::lock_guard lock(mutex);
        events.clear();
    }
}

// The handler stalls on its first event until go is set, so the kernel queue fills while 17000
// open-and-close pairs pile up behind it.
TEST_F(FsWatcherTest, QueueOverflowIsLoggedAtWarnAndReportedAsError) {
    kestrin::testing::LogCapture logs;
    std::atomic<bool> go{false}, blocked{false};
    auto w = FsWatcher::create([&](FsNotification n) {
        if (n && !blocked.exchange(true)) {
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // hold the reader back
        }
        if (!n) {
            std::lock_guard lock(mutex);
            errors.push_back(n.error());
        }
    });
    // This is a second watcher on root/busy, outside dir, so the fixture's watcher does not see
    // these changes; its handler records only errors.
    ASSERT_TRUE(w);
    struct Release {
        std::atomic<bool>& go;
        ~Release() { go = true; }
    } release{go};
    const fs::path busy = root / "busy";
    fs::create_directories(busy);
    ASSERT_TRUE((*w)->watch(busy));
    std::ofstream(busy / "first") << "x";
    ASSERT_TRUE(wait_until([&] { return blocked.load(); }));
    // Alternate two names: the kernel merges identical events that follow each other.
    for (int i = 0; i < 17000; ++i) {
        const int fd = ::open((busy / (i % 2 ? "a" : "b")).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    go = true;
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !errors.empty();
    }));
    EXPECT_EQ(errors.front(), "File system event queue overflowed");
    EXPECT_EQ(logs.messages("kestrin_agent::platform::fs_watcher", "WARN"),
              std::vector<std::string>{"File system event queue overflowed; some changes were not reported"});
}

TEST_F(FsWatcherTest, DroppingTheWatcherJoinsItsThreadAndReleasesTheHandler) {
    // The handler holds a copy of token, so the use count shows whether the handler is still
    // alive.
    auto token = std::make_shared<int>(0);
    std::atomic<int> calls{0};
    auto w = FsWatcher::create([token, &calls](FsNotification) { ++calls; });
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->watch(dir));
    std::ofstream(dir / "x") << "x";
    ASSERT_TRUE(wait_until([&] { return calls.load() > 0; }));
    EXPECT_EQ(token.use_count(), 2);
    // After reset, a count of 1 shows the handler was destroyed.
    w->reset();
    EXPECT_EQ(token.use_count(), 1);
    const int before = calls.load();
    std::ofstream(dir / "y") << "y";
    // The fixture's own watcher does the settle, showing that y was written and reported there,
    // while this watcher's count stays unchanged.
    settle(dir);
    EXPECT_EQ(calls.load(), before);
}

// The folder field appears only when true. The invalid byte in the second path is shown the same
// way display_path shows it.
TEST(FsEvent, DebugFormNamesKindAndPaths) {
    FsEvent e;
    e.kind = FsEventKind::name_changed;
    e.rename = RenameMode::both;
    e.paths = {"/in/a.tmp", fs::path("/in/b\xff.csv")};
    EXPECT_EQ(e.debug_string(),
              "FsEvent { kind: NameChanged(Both), paths: [\"/in/a.tmp\", \"/in/b\xEF\xBF\xBD.csv\"] }");
    e.kind = FsEventKind::created;
    e.folder = true;
    e.paths = {"/in/sub"};
    EXPECT_EQ(e.debug_string(), "FsEvent { kind: Created, folder: true, paths: [\"/in/sub\"] }");
}

// For each row, is_valid_utf8 is true exactly when display_path leaves the path unchanged.
TEST(DisplayPath, ReplacesEachInvalidPartWithOneReplacementCharacter) {
    using kestrin::platform::display_path;
    using kestrin::platform::is_valid_utf8;
    struct Case {
        std::string raw, shown;
        bool valid;
    } cases[] = {
        {"/in/plain.csv", "/in/plain.csv", true},
        {"/in/caf\xC3\xA9", "/in/caf\xC3\xA9", true},
        {"/in/\xF0\x9F\x98\x80", "/in/\xF0\x9F\x98\x80", true},
        {"/in/a\xFF"
         "b",
         "/in/a\xEF\xBF\xBD"
         "b",
         false},
        {"/in/\xE2\x82", "/in/\xEF\xBF\xBD", false},              // truncated sequence: one replacement
        {"/in/\xC0\xAF", "/in/\xEF\xBF\xBD\xEF\xBF\xBD", false},  // overlong: each byte
        {"/in/\xED\xA0\x80", "/in/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_path(c.raw), c.shown) << c.raw;
        EXPECT_EQ(is_valid_utf8(c.raw), c.valid) << c.raw;
    }
}

// A receiver waiting with a live sender is ended by its stop, yet still takes what is queued.
TEST(Channel, AStopEndsAWaitingReceiveWhileASenderLives) {
    using Receiver = kestrin::platform::ChannelReceiver<int>;
    using Receive = std::function<std::optional<int>(Receiver&, std::stop_token)>;
    // The deadline is an hour away, so only the stop can end the wait.
    const std::vector<std::pair<std::string, Receive>> receives{
        {"recv", [](Receiver& rx, std::stop_token stop) { return rx.recv(stop); }},
        {"recv_until",
         [](Receiver& rx, std::stop_token stop) {
             return rx.recv_until(std::chrono::steady_clock::now() + std::chrono::hours(1), stop);
         }},
    };
    for (const auto& [name, receive] : receives) {
        auto [tx, rx] = kestrin::platform::make_channel<int>();
        std::stop_source stop;
        std::atomic<bool> ended{false};
        std::optional<int> got{-1};
        // The stop may land before or after the waiter starts waiting; either way, the receive
        // must return nullopt.
        std::thread waiter([&, &receive = receive] {
            got = receive(rx, stop.get_token());
            ended = true;
        });
        stop.request_stop();
        waiter.join();
        EXPECT_TRUE(ended) << name;
        EXPECT_EQ(got, std::nullopt) << name;
        // A stop ends only the wait; the channel stays open.
        EXPECT_FALSE(rx.closed()) << name;

        ASSERT_TRUE(tx.send(7));
        // The token is still stopped here, yet a queued item is returned first. Once the channel
        // is empty, the receive gives nullopt.
        EXPECT_EQ(receive(rx, stop.get_token()), 7) << name << ": a queued item is taken after the stop";
        EXPECT_EQ(receive(rx, stop.get_token()), std::nullopt) << name;
    }
}

// The channel stays open for the receiver while any sender copy lives, and it drains its items
// before reporting closure.
TEST(Channel, ClosesForTheReceiverAfterTheLastSenderAndForSendersAfterTheReceiver) {
    auto [tx, rx] = kestrin::platform::make_channel<int>();
    {
        // Dropping this copy after its send does not close the channel, because tx still lives.
        auto tx2 = tx;
        ASSERT_TRUE(tx2.send(1));
    }
    ASSERT_TRUE(tx.send(2));
    std::thread later([t = std::move(tx)]() mutable {
        ASSERT_TRUE(t.send(3));
        // `t` goes here: the channel closes after its items are taken.
    });
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    // This receive blocks until the thread sends 3. Once that thread's sender is gone and the
    // queue is empty, the next receive gives nullopt.
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::nullopt);
    later.join();

    auto [tx3, rx3] = kestrin::platform::make_channel<int>();
    { auto gone = std::move(rx3); }
    auto r = tx3.send(4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sending on a closed channel");
}

}  // namespace
