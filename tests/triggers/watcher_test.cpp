/*
 * Tests the folder watcher end to end through the shared fixture. Each test adds triggers, writes
 * files in the sandbox or delivers synthetic FsEvents, then calls settle, which waits for a
 * marker's firing; since events are handled in order, every earlier change has been handled by
 * then. Results are read back from the trigger_firings rows and from captured log lines. Debounce
 * windows are driven by moving the fixture's injected clock instead of sleeping. One table test
 * calls pattern_excludes directly to pin down the exclusion syntax.
 */
#include "triggers/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/queue.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/executor.hpp"
#include "platform/folders.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "triggers/watch_rules.hpp"
#include "triggers/watcher_fixture.hpp"

namespace {
using namespace kestrin::testing::watcher;

// The added-trigger line names the canonical folder, so a watch_dir given through "." and ".."
// still logs as the plain "in" path; clear_triggers logs one line for all triggers.
TEST_F(WatcherTest, StartsItsProcessorAndLogsAddedAndClearedTriggers) {
    LogCapture logs;
    auto t = trigger("inbox", in);
    t.watch_dir = (root / "in" / "." / ".." / "in").string();  // stored as given, watched canonical
    add({t});
    watcher->clear_triggers();
    EXPECT_EQ(
        logs.messages(kTarget, "INFO"),
        (std::vector<std::string>{"Added trigger: inbox watching " + in.string(), "Cleared all triggers"}));

    // A second watcher on the same database, built without a clock argument, still starts its own
    // event processor; it is dropped at the end of the test along with the fixture's.
    LogCapture start_logs;
    auto conn = kestrin::db::open_connection(db_path);
    ASSERT_TRUE(conn);
    auto second = TriggerWatcher::create(std::move(*conn), "agent-7", *own_files);
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_until([&] { return start_logs.contains("File watcher event processor started"); }));
}

TEST_F(WatcherTest, ChoosesTheFirstEnabledTriggerOfTheDeepestFolder) {
    auto a = trigger("A", in);
    auto b = trigger("B", in / "x");
    auto off_inbox = trigger("inbox-off", root / "inbox");
    off_inbox.enabled = false;
    auto off_y = trigger("y-off", in / "y");
    off_y.enabled = false;
    auto z1 = trigger("Z1", in / "z");
    auto z2 = trigger("Z2", in / "z");
    add({a, b, off_inbox, off_y, z1, z2});

    // Firings are read back by rowid, so the expected list below follows this order of writes.
    write(in / "x" / "b.csv");
    write(in / "a.csv");
    write(root / "inbox" / "d.csv");  // "in" is not a leading part of "inbox"
    write(in / "y" / "c.csv");        // only a disabled trigger there: the one above fires
    write(in / "z" / "e.csv");        // two on one folder: the first added
    // Trigger A also takes the marker written in "in", so the marker's firing is the last row and
    // is popped before the compare.
    settle(in);
    auto got = fired();
    got.pop_back();
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {b.id, (in / "x" / "b.csv").string()},
                       {a.id, (in / "a.csv").string()},
                       {a.id, (in / "y" / "c.csv").string()},
                       {z1.id, (in / "z" / "e.csv").string()},
                   }));
}

// The choice is made among the triggers that would take the file: several triggers share one
// folder by name, and a deeper folder's trigger that does not take a file leaves it to the
// folders above.
TEST_F(WatcherTest, TheChoiceIsMadeAmongTheTriggersThatTakeTheFile) {
    LogCapture logs({kTarget});
    const fs::path docs = in / "docs";
    auto tables = trigger("tables", docs, "*.csv");
    auto notes = trigger("notes", docs, "*.txt");
    auto picky = trigger("picky", docs, "*.log");
    picky.exclude_patterns = {"*skip*"};
    auto logs_trigger = trigger("logs", docs, "*.log");
    auto deep = trigger("deep", docs / "deep", "*.bin");
    auto all = trigger("all", in);
    auto none = trigger("none", root / "other", "*.csv");
    add({tables, notes, picky, logs_trigger, deep, all, none});
    fs::create_directories(docs / "deep");

    const struct {
        fs::path file;
        std::string fired_by;  // empty: nothing fires
    } cases[] = {
        {docs / "a.csv", tables.id},
        {docs / "b.txt", notes.id},            // not the first of the folder: the first that matches
        {docs / "c.log", picky.id},            // two match: the first added
        {docs / "skip.log", logs_trigger.id},  // the first excludes it: the next that takes it
        {docs / "d.png", all.id},              // none of the folder's: the folder above
        {docs / "deep" / "e.csv", tables.id},  // the deepest folder whose trigger matches
        {docs / "deep" / "f.bin", deep.id},
        {root / "other" / "g.txt", ""},
    };
    // All files are written before a single settle in "in"; the file under "other" is covered too,
    // because events from every watched folder are handled in one order.
    for (const auto& c : cases) write(c.file);
    settle(in);
    // fired() re-reads the whole table for each case; each file must have exactly the expected
    // trigger's firing, or none for an empty id.
    for (const auto& c : cases) {
        std::vector<std::string> by;
        for (const auto& [id, path] : fired()) {
            if (path == c.file.string()) by.push_back(id);
        }
        EXPECT_EQ(by, c.fired_by.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fired_by})
            << c.file;
    }
    // "other" has only a "*.csv" trigger and no trigger on a folder above it, so g.txt is logged
    // as a glob mismatch and not fired.
    EXPECT_TRUE(logs.contains("File does not match glob pattern: " + (root / "other" / "g.txt").string()));
}

TEST_F(WatcherTest, FileNameMustMatchTheGlobPatternWithItsCase) {
    LogCapture logs({kTarget});
    // Outside the marker's folder, so that no trigger above takes what these do not.
    const fs::path names = root / "names";
    // "[a" is a pattern that does not compile; the checks below show it then takes no name, not
    // even the literal "[a".
    add({trigger("csv", names / "csv", "*.csv"), trigger("bad", names / "bad", "[a"), trigger("all", in)});
    write(names / "csv" / "a.csv");
    write(names / "csv" / "A.CSV");
    write(names / "bad" / "a");
    write(names / "bad" / "[a");
    settle(in);
    // Glob matching keeps case: "*.csv" takes a.csv but not A.CSV, and the mismatch is logged.
    EXPECT_EQ(firings_for(names / "csv" / "a.csv"), 1u);
    EXPECT_EQ(firings_for(names / "csv" / "A.CSV"), 0u);
    EXPECT_EQ(firings_for(names / "bad" / "a"), 0u);
    EXPECT_EQ(firings_for(names / "bad" / "[a"), 0u);
    EXPECT_TRUE(logs.contains("File does not match glob pattern: " + (names / "csv" / "A.CSV").string()));
    EXPECT_TRUE(logs.contains("File does not match glob pattern: " + (names / "bad" / "[a").string()));
}

// Each case gives pattern_excludes a pattern, the trigger's root folder and a file path; the
// result is true or false for excluded or kept, and empty when the pattern fails to compile. Per
// the table, case is ignored, a pattern without a leading "/" acts as if it began with "*", a
// leading "/" anchors it at the root, "!" inverts, a trailing "/" never excludes a file and an
// empty pattern acts as "*".
TEST(ExclusionRule, TableOfCases) {
    struct Case {
        const char* pattern;
        const char* root;
        const char* path;
        std::optional<bool> excluded;  // nothing: the pattern does not compile
    } cases[] = {
        {"*.TMP", "/in", "/in/a.tmp", true},
        {"*.tmp", "/in", "/in/a.csv", false},
        {"tmp", "/in", "/in/atmp", true},  // "*tmp": any path ending in tmp
        {"tmp", "/in", "/in/tmp.csv", false},
        {"/skip.txt", "/in/sub", "/in/sub/skip.txt", true},  // anchored at the file's own folder
        {"/skip.txt", "/in/sub", "/in/sub/other.txt", false},
        {"/SKIP.TXT", "/in", "/in/skip.txt", true},
        {"sub/a.txt", "/in", "/in/sub/a.txt", false},  // root and pattern joined without a separator
        {"/*.txt", "/in", "/in/a.txt", true},
        {"/*.txt", "/", "/a.txt", true},  // the root's trailing "/" goes
        {"!*.csv", "/in", "/in/a.txt", true},
        {"!*.csv", "/in", "/in/a.csv", false},
        {"!  *.csv", "/in", "/in/a.txt", true},  // white space after "!" goes with it
        {"logs/", "/in", "/in/logs", false},     // folders only: never a file
        {"!logs/", "/in", "/in/a.csv", true},
        {"", "/in", "/in/a.csv", true},  // "*"
        {"!", "/in", "/in/a.csv", false},
        {"*\\a.csv", "/in", "/in/a.csv", true},  // "\" and "/" are one separator
        {"/[ab].csv", "/in", "/in/b.csv", true},
        {"[a", "/in", "/in/[a", std::nullopt},
        {"!a/[b", "/in", "/in/x", std::nullopt},
        {"/a*/x.csv", "/in", "/in/a/b/x.csv", false},  // anchored "*" stays within one folder
        {"a*x.csv", "/in", "/in/a/b/x.csv", true},     // unanchored "*" crosses folders
        {"/x.csv", "/in[1]*", "/in[1]*/x.csv", true},  // the root is literal text
        {"/x.csv", "/in[1]*", "/in1abc/x.csv", false},
    };
    // The message names the pattern, root and path, as the table has no per-case test name.
    for (const auto& c : cases) {
        EXPECT_EQ(kestrin::triggers::pattern_excludes(c.pattern, c.root, c.path), c.excluded)
            << "pattern '" << c.pattern << "' root " << c.root << " path " << c.path;
    }
}

TEST_F(WatcherTest, ExcludedFilesDoNotFireAndBrokenPatternsArePassedOver) {
    LogCapture logs({kTarget});
    auto t = trigger("ex", in);
    // "[broken" is passed over while the other two patterns still apply, so a.tmp and skip.txt are
    // excluded and keep.csv fires.
    t.exclude_patterns = {"[broken", "*.TMP", "/skip.txt"};
    add({t});
    write(in / "a.tmp");
    write(in / "skip.txt");
    write(in / "keep.csv");
    settle(in);
    EXPECT_EQ(firings_for(in / "keep.csv"), 1u);
    EXPECT_EQ(firings_for(in / "a.tmp"), 0u);
    EXPECT_EQ(firings_for(in / "skip.txt"), 0u);
    // Exactly two exclusion lines: the broken pattern adds none, and keep.csv is not excluded.
    EXPECT_EQ(logs.count("File excluded by patterns: "), 2u);
    EXPECT_TRUE(logs.contains("File excluded by patterns: " + (in / "a.tmp").string()));
}

TEST_F(WatcherTest, DebounceWindowIsPerPathOnTheInjectedClock) {
    LogCapture logs({kTarget});
    auto slow = trigger("slow", in / "slow");
    slow.debounce_ms = 5000;
    add({slow, trigger("fast", in / "fast"), trigger("all", in)});
    using namespace std::chrono_literals;
    const fs::path a = in / "slow" / "a.csv";
    // Writes the file and blocks until the given log line for it has been seen `seen` times, so
    // the watcher has taken the change at the current clock value before the clock moves.
    const auto rewrite_and_wait = [&](const fs::path& p, const std::string& line, std::size_t seen) {
        write(p);
        ASSERT_TRUE(wait_until([&] { return logs.count(line + p.string()) == seen; })) << line << p;
    };
    rewrite_and_wait(a, "Waiting for file to settle: ", 1);  // first change: the window starts
    // Clock values: the first change is at 1 h; the rewrite at 1 h + 1 s restarts the 5 s window,
    // making the file due at 1 h + 6 s, not 1 h + 5 s.
    now = now.load() + 1s;
    rewrite_and_wait(a, "File debounced: ", 1);  // 1 s later: the window starts again
    now = now.load() + 4500ms;                   // 5.5 s after the first change, 4.5 s after the last
    settle(in);
    // At 1 h + 5.5 s the file is 0.5 s short of due, so the marker fires and the file keeps
    // waiting.
    EXPECT_EQ(firings_for(a), 0u);
    now = now.load() + 500ms;  // the window has passed since the last change
    settle(in);
    EXPECT_EQ(firings_for(a), 1u);
    now = now.load() + 6s;  // a change after the firing waits out a window of its own
    // The change at 1 h + 12 s is due at 1 h + 17 s, which the next 5 s step reaches.
    rewrite_and_wait(a, "Waiting for file to settle: ", 2);
    EXPECT_EQ(firings_for(a), 1u);
    now = now.load() + 5s;
    settle(in);
    EXPECT_EQ(firings_for(a), 2u);

    // Another path has a window of its own; a window of 0 lets every event through.
    const fs::path b = in / "slow" / "b.csv";
    // b's window starts at the current clock, apart from a's, so only b fires after the next 5 s.
    rewrite_and_wait(b, "Waiting for file to settle: ", 1);
    now = now.load() + 5s;
    settle(in);
    EXPECT_EQ(firings_for(b), 1u);
    EXPECT_EQ(firings_for(a), 2u);
    // "fast" has a window of 0, so each write fires at once; i is the number of fired lines
    // expected for f.csv.
    for (std::size_t i = 1; i <= 3; ++i) rewrite_and_wait(in / "fast" / "f.csv", "Trigger fired: file=", i);
    EXPECT_EQ(firings_for(in / "fast" / "f.csv"), 3u);
}

// A writer that goes on without closing, or holds the file open, is waited for; a file removed
// before it settled never fires.
TEST_F(WatcherTest, FileWaitsForAWriterThatKeepsItOpenAndNeverFiresOnceRemoved) {
    LogCapture logs({kTarget});
    auto held = trigger("held", in / "held");
    held.debounce_ms = 5000;
    add({held, trigger("all", in)});
    using namespace std::chrono_literals;
    const fs::path file = in / "held" / "log.csv";
    const fs::path gone = in / "held" / "gone.csv";
    // Counts the three lines the watcher logs when it takes an event for a path, so a wait on it
    // shows an event was processed whatever the outcome.
    const auto handled = [&](const fs::path& p) {
        return logs.count("Trigger fired: file=" + p.string()) + logs.count("File debounced: " + p.string()) +
               logs.count("Waiting for file to settle: " + p.string());
    };
    write(file, "a\n");
    write(gone, "partial");
    // Both files start waiting at the same clock value; gone.csv is then removed within its
    // window.
    ASSERT_TRUE(wait_until([&] { return handled(file) == 1 && handled(gone) == 1; }));
    fs::remove(gone);

    // Opened again and written without a close, so without an event.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "b\n", 2), 2);
    // The window has passed, but the file changed after it was noted and no event came, so the
    // watcher logs "File still changing" and does not fire.
    now = now.load() + 5s;
    settle(in);
    EXPECT_EQ(firings_for(file), 0u);
    EXPECT_TRUE(logs.contains("File still changing: " + file.string()));
    now = now.load() + 5s;  // unchanged since, but still open for writing
    settle(in);
    EXPECT_EQ(firings_for(file), 0u);
    // Holding the descriptor open blocks the firing even after a whole window without change.
    EXPECT_TRUE(logs.contains("File still open for writing: " + file.string()));

    ::close(fd);
    // The close brings an event, seen as the second handled line, which restarts the window at the
    // current clock.
    ASSERT_TRUE(wait_until([&] { return handled(file) == 2; }));
    // 4 s after the close is 1 s short of the 5 s window; the next second makes the file due.
    now = now.load() + 4s;
    settle(in);
    EXPECT_EQ(firings_for(file), 0u);
    now = now.load() + 1s;
    settle(in);
    EXPECT_EQ(firings_for(file), 1u);
    EXPECT_EQ(firings_for(gone), 0u);
    EXPECT_TRUE(logs.contains("File removed before it settled: " + gone.string()));
}

TEST_F(WatcherTest, ParentReferencesFoldersAndRemovalsAreSkipped) {
    LogCapture logs({kTarget});
    add({trigger("all", in)});
    fs::create_directories(in / "folder.csv");  // a folder whose name matches
    write(in / "gone.csv");
    settle(in);
    fs::remove(in / "gone.csv");
    const fs::path traversal = in / ".." / "in" / "t.csv";
    write(in / "t.csv");
    settle(in);
    // The real removal of gone.csv is already counted in `before`; none of the three synthetic
    // events below may fire, so the only new row is the next marker.
    const auto before = firings().size();

    const auto deliver = [&](FsEventKind kind, fs::path path) {
        FsEvent ev;
        ev.kind = kind;
        ev.paths = {std::move(path)};
        watcher->deliver(ev);
    };
    // A path through ".." is refused, giving the single WARN line checked at the end.
    deliver(FsEventKind::data_changed, traversal);
    // folder.csv is a folder whose name matches "*"; it is skipped although the event carries no
    // folder flag.
    deliver(FsEventKind::data_changed, in / "folder.csv");  // an event that does not say "folder"
    // A removal event does not fire, even though t.csv is still present and matches.
    deliver(FsEventKind::removed, in / "t.csv");
    settle(in);
    EXPECT_EQ(firings().size(), before + 1);
    EXPECT_EQ(firings_for(in / "folder.csv"), 0u);
    EXPECT_EQ(firings_for(in / "gone.csv"), 1u);
    EXPECT_EQ(firings_for(in / "t.csv"), 1u);
    EXPECT_EQ(logs.messages(kTarget, "WARN"),
              std::vector<std::string>{"Path traversal detected, skipping: " + traversal.string()});
}

TEST_F(WatcherTest, LinkLeadingOutOfTheWatchedFolderNeverFires) {
    LogCapture logs;
    add({trigger("all", in)});
    write(root / "secret.csv");
    fs::create_directories(root / "staging");
    fs::create_symlink(root / "secret.csv", root / "staging" / "link.csv");
    // The link is made outside and renamed in, so it arrives in "in" under a matching name but
    // resolves to root/secret.csv outside the watched folder; it is logged as a traversal and does
    // not fire.
    fs::rename(root / "staging" / "link.csv", in / "link.csv");
    settle(in);
    EXPECT_EQ(firings_for(in / "link.csv"), 0u);
    EXPECT_EQ(logs.messages(kTarget, "WARN"),
              std::vector<std::string>{"Path traversal detected, skipping: " + (in / "link.csv").string()});
}

TEST_F(WatcherTest, RenamesRunBothNamesThroughTheTests) {
    const fs::path csv = root / "csv";  // outside "all"'s folder
    add({trigger("csv", csv, "*.csv"), trigger("all", in)});
    write(csv / "a.part");
    write(in / "b.txt");
    // a.part does not match "*.csv" and no folder above "csv" has a trigger, so it fires nothing
    // before the rename.
    settle(in);
    fs::rename(csv / "a.part", csv / "a.csv");  // only the new name matches
    fs::rename(in / "b.txt", in / "c.txt");     // the old name is gone: only the new fires
    settle(in);
    EXPECT_EQ(firings_for(csv / "a.part"), 0u);
    EXPECT_EQ(firings_for(csv / "a.csv"), 1u);
    // b.txt's single firing comes from its write before the first settle; the rename adds none for
    // it.
    EXPECT_EQ(firings_for(in / "b.txt"), 1u);  // its own write
    EXPECT_EQ(firings_for(in / "c.txt"), 1u);
}

// A name that is gone when its window ends does not fire, whatever event brought it: a draft
// renamed before it settled, a temporary file renamed into place.
TEST_F(WatcherTest, ANameRenamedAwayBeforeItsWindowEndsNeverFires) {
    LogCapture logs({kTarget});
    auto slow = trigger("slow", in / "slow");
    slow.debounce_ms = 2000;
    add({slow, trigger("all", in)});
    using namespace std::chrono_literals;
    const fs::path dir = in / "slow";
    const struct {
        fs::path written, renamed;
    } cases[] = {
        {dir / "draft.txt", dir / "final.txt"},
        {dir / ".data.csv.Xy12ab", dir / "data.csv"},  // as rsync writes
    };
    // Each written name starts waiting, and the rename gives the new name a window of its own
    // starting at the same clock value.
    for (const auto& c : cases) {
        write(c.written);
        ASSERT_TRUE(
            wait_until([&] { return logs.contains("Waiting for file to settle: " + c.written.string()); }));
        fs::rename(c.written, c.renamed);
        ASSERT_TRUE(
            wait_until([&] { return logs.contains("Waiting for file to settle: " + c.renamed.string()); }));
    }
    // Both 2 s windows end together; the old names are gone by then and are logged as removed,
    // while the new names fire.
    now = now.load() + 2s;
    settle(in);
    for (const auto& c : cases) {
        EXPECT_EQ(firings_for(c.written), 0u) << c.written;
        EXPECT_EQ(firings_for(c.renamed), 1u) << c.renamed;
        EXPECT_TRUE(logs.contains("File removed before it settled: " + c.written.string())) << c.written;
    }
}

TEST_F(WatcherTest, FileWrittenSlowlyFiresOnceAfterItIsClosed) {
    add({trigger("all", in)});
    const fs::path file = in / "big.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(::write(fd, "chunk-of-data-", 14), 14);
    // The window is 0, yet the open file does not fire during its 200 writes; only the close
    // brings its single firing, and the last settle shows no later one.
    settle(in);
    EXPECT_EQ(firings_for(file), 0u) << "fired before the file was closed";
    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return firings_for(file) == 1; }));
    settle(in);
    EXPECT_EQ(firings_for(file), 1u);
}

TEST_F(WatcherTest, ClearAndReAddCyclesDoNotDoubleEventsAndKeepCounters) {
    // The "{{seq}}-" destination makes each firing's sequence number visible in its row.
    auto t = trigger("sync", in, "*.csv", "{{seq}}-{{filename}}");
    auto marker = trigger("marker", in / "m");
    add({t, marker});
    write(in / "one.csv");
    ASSERT_TRUE(wait_until([&] { return firings_for(in / "one.csv") == 1; }));
    for (int pass = 0; pass < 3; ++pass) {  // what every synchronisation does, with fresh copies
        watcher->clear_triggers();
        add({t, marker});
    }
    write(in / "two.csv");
    // The marker goes into "m" because "sync" takes only "*.csv" and the marker's name has no
    // extension.
    settle(in / "m");
    ASSERT_EQ(firings_for(in / "two.csv"), 1u);
    std::vector<std::string> destinations;
    for (auto& f : firings()) {
        if (f.trigger_id == t.id) destinations.push_back(f.destination_path);
    }
    // The counter runs on across the clear and re-add passes, so two.csv gets 2; it also fires
    // once, not once per pass.
    EXPECT_EQ(destinations, (std::vector<std::string>{"1-one.csv", "2-two.csv"}));
}

TEST_F(WatcherTest, FiringRowHoldsItsColumns) {
    auto t = trigger("row", in, "*", "/out/{{trigger.name}}/{{agent.name}}/{{basename}}.{{extension}}");
    add({t});
    const auto before = std::chrono::system_clock::now();
    write(in / "report.csv");
    ASSERT_TRUE(wait_until([&] { return firings().size() == 1; }));
    const auto f = firings().front();
    const auto id = kestrin::platform::Uuid::parse(f.id);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), f.id);
    // In the 8-4-4-4-12 form index 14 is the version digit, so this checks a version 4 id; the
    // round trip above checks the stored text is already in canonical form.
    EXPECT_EQ(f.id[14], '4');
    EXPECT_EQ(f.trigger_id, t.id);
    EXPECT_EQ(f.file_path, (in / "report.csv").string());
    EXPECT_EQ(f.destination_path, "/out/row/agent-7/report.csv");
    EXPECT_EQ(f.transfer_id, std::nullopt);
    EXPECT_EQ(f.error_message, std::nullopt);
    const auto at = kestrin::platform::parse_rfc3339(f.fired_at);
    ASSERT_TRUE(at) << f.fired_at;
    EXPECT_TRUE(f.fired_at.ends_with("+00:00")) << f.fired_at;
    // before is floored to whole seconds so the check also holds if fired_at carries no fractional
    // seconds.
    EXPECT_GE(*at, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(*at, std::chrono::system_clock::now());
}

TEST_F(WatcherTest, FailedFiringInsertIsLoggedAndStillReportsTheFiring) {
    LogCapture logs;
    auto t = trigger("orphan", in);
    add({t});
    // Without its parent row a firing cannot be stored.
    ASSERT_TRUE(kestrin::db::execute(reader.get(), "DELETE FROM triggers WHERE id = ?1", t.id));
    write(in / "a.csv");
    // Waiting for the fired line is enough before checking the WARN, so the failed insert is
    // logged no later than the firing, which still names its destination.
    ASSERT_TRUE(wait_until([&] { return logs.contains("Trigger fired: file="); }));
    EXPECT_TRUE(firings().empty());
    const auto warns = logs.messages(kTarget, "WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("Failed to save trigger firing: ")) << warns[0];
    EXPECT_NE(warns[0].find("FOREIGN KEY constraint failed"), std::string::npos) << warns[0];
    EXPECT_TRUE(logs.contains("Trigger fired: file=" + (in / "a.csv").string() + ", destination=/out/a.csv"));
}

TEST_F(WatcherTest, AddTriggersStopsAtTheFirstBadTrigger) {
    LogCapture logs;
    auto t1 = trigger("T1", in / "one");
    auto t2 = trigger("T2", in);
    t2.watch_dir = "relative/dir";
    auto t3 = trigger("T3", in / "three");
    // add_triggers is called directly rather than through the fixture's add, so the folders are
    // made here; "missing" is not made, which gives the canonicalize error below.
    fs::create_directories(in / "one");
    fs::create_directories(in / "three");
    auto r = watcher->add_triggers({t1, t2, t3});
    ASSERT_FALSE(r);
    // T1 is added before T2's relative folder stops the call, and T3 is never reached.
    EXPECT_EQ(r.error(), "Watch directory must be absolute path: relative/dir");

    auto missing = trigger("T4", root / "missing");
    r = watcher->add_triggers({missing});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to canonicalize watch directory " + (root / "missing").string() +
                             ": No such file or directory");

    EXPECT_EQ(logs.messages(kTarget, "INFO"),
              std::vector<std::string>{"Added trigger: T1 watching " + (in / "one").string()});
    auto names = kestrin::db::Statement::prepare(reader.get(), "SELECT name FROM triggers ORDER BY name");
    ASSERT_TRUE(names);
    std::vector<std::string> stored;
    while (names->step().value_or(false)) stored.push_back(names->text(0).value_or("?"));
    // Only T1 is stored: neither the trigger after the bad one nor the one whose folder fails to
    // canonicalize is kept.
    EXPECT_EQ(stored, std::vector<std::string>{"T1"});

    write(in / "three" / "x.csv");
    // Settling in "one" works because T1 is watched there; x.csv then has no firing, as T3 was
    // never added.
    settle(in / "one");
    EXPECT_EQ(firings_for(in / "three" / "x.csv"), 0u);
}

TEST_F(WatcherTest, DroppingTheWatcherHandlesQueuedEventsAndReleasesCallbacks) {
    add({trigger("all", in)});
    // The callback captures token, so its use count shows whether the watcher still holds the
    // callback.
    auto token = std::make_shared<int>(0);
    watcher->set_job_callback([token](const Job&) -> std::expected<void, std::string> { return {}; });
    for (int i = 0; i < 3; ++i) {
        write(in / ("q" + std::to_string(i)));
        FsEvent ev;
        ev.kind = FsEventKind::data_changed;
        ev.paths = {in / ("q" + std::to_string(i))};
        // Each file gets its real write event and a delivered one and may fire more than once, so
        // the end check asks only for at least one firing.
        watcher->deliver(ev);
    }
    EXPECT_EQ(token.use_count(), 2);
    // Dropping the watcher handles the queued events first, then releases the callback and with it
    // the captured token.
    watcher.reset();
    EXPECT_EQ(token.use_count(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_GE(firings_for(in / ("q" + std::to_string(i))), 1u);
}

}  // namespace
