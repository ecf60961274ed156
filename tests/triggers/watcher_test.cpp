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

namespace fs = std::filesystem;
using kestrin::jobs::Job;
using kestrin::platform::FsEvent;
using kestrin::platform::FsEventKind;
using kestrin::testing::LogCapture;
using kestrin::testing::wait_until;
using kestrin::triggers::Trigger;
using kestrin::triggers::TriggerFiring;
using kestrin::triggers::TriggerWatcher;

namespace {

constexpr const char* kTarget = "kestrin_agent::triggers::watcher";

struct Reported {
    std::string server_trigger_id, trigger_name, path;
    std::uint64_t size;
    std::string destination, status;
    friend bool operator==(const Reported&, const Reported&) = default;
};

std::ostream& operator<<(std::ostream& os, const Reported& r) {
    return os << "(" << r.server_trigger_id << ", " << r.trigger_name << ", " << r.path << ", " << r.size
              << ", " << r.destination << ", " << r.status << ")";
}

class WatcherTest : public kestrin::testing::SandboxTest {
  protected:
    void SetUp() override {
        root = fs::canonical(sandbox.root());
        in = root / "in";
        fs::create_directories(in);
        db_path = root / "data" / "agent.db";
        auto conn = kestrin::db::open_connection(db_path);
        ASSERT_TRUE(conn) << conn.error();
        LogCapture start;
        auto w = TriggerWatcher::create(
            std::move(*conn), "agent-7", [this] { return std::chrono::steady_clock::time_point(now.load()); },
            own_files);
        ASSERT_TRUE(w) << w.error();
        watcher = std::move(*w);
        // Its start line would otherwise land in the captures of the tests.
        ASSERT_TRUE(wait_until([&] { return start.contains("File watcher event processor started"); }));
        auto reader_conn = kestrin::db::open_plain_connection(db_path);
        ASSERT_TRUE(reader_conn) << reader_conn.error();
        reader = std::move(*reader_conn);
    }

    // A trigger on `dir` that matches every name and fires at every event.
    static Trigger trigger(std::string name, const fs::path& dir, std::string glob = "*",
                           std::string destination = "/out/{{filename}}") {
        Trigger t;
        t.id = kestrin::platform::Uuid::new_v4().to_string();
        t.name = std::move(name);
        t.watch_dir = dir.string();
        t.glob_pattern = std::move(glob);
        t.destination_template = std::move(destination);
        t.debounce_ms = 0;
        t.created_at = t.updated_at = kestrin::platform::now_rfc3339();
        return t;
    }

    void add(std::vector<Trigger> triggers) {
        for (auto& t : triggers) fs::create_directories(t.watch_dir);
        auto added = watcher->add_triggers(std::move(triggers));
        ASSERT_TRUE(added) << added.error();
    }

    std::vector<TriggerFiring> firings() {
        auto stmt = kestrin::db::Statement::prepare(
            reader.get(),
            "SELECT id, trigger_id, file_path, destination_path, transfer_id, fired_at, error_message "
            "FROM trigger_firings ORDER BY rowid");
        EXPECT_TRUE(stmt) << stmt.error();
        std::vector<TriggerFiring> out;
        while (stmt && stmt->step().value_or(false)) {
            TriggerFiring f;
            f.id = stmt->text(0).value_or("?");
            f.trigger_id = stmt->text(1).value_or("?");
            f.file_path = stmt->text(2).value_or("?");
            f.destination_path = stmt->text(3).value_or("?");
            f.transfer_id = stmt->optional_text(4).value_or("?");
            f.fired_at = stmt->text(5).value_or("?");
            f.error_message = stmt->optional_text(6).value_or("?");
            out.push_back(std::move(f));
        }
        return out;
    }

    // The firings' (trigger id, file path) pairs.
    std::vector<std::pair<std::string, std::string>> fired() {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& f : firings()) out.emplace_back(f.trigger_id, f.file_path);
        return out;
    }

    std::size_t firings_for(const fs::path& path) {
        std::size_t n = 0;
        for (auto& f : firings()) n += f.file_path == path.string() ? 1 : 0;
        return n;
    }

    static void write(const fs::path& path, const std::string& content = "data") {
        std::ofstream(path, std::ios::binary) << content;
    }

    // Writes a marker into `folder` (which must have a trigger that fires for
    // it) and waits for its firing: events are handled in order, so every change
    // made before it has been handled by then.
    void settle(const fs::path& folder) {
        const fs::path marker = folder / ("zz-marker-" + std::to_string(++markers));
        write(marker);
        ASSERT_TRUE(wait_until([&] { return firings_for(marker) == 1; })) << marker;
    }

    fs::path root, in, db_path;
    // The agent's register of its own files, shared by the watcher and the runs of a test.
    std::shared_ptr<kestrin::core::OwnFiles> own_files = std::make_shared<kestrin::core::OwnFiles>();
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
    std::unique_ptr<TriggerWatcher> watcher;
    kestrin::db::Connection reader;
    int markers = 0;
};

TEST_F(WatcherTest, StartsItsProcessorAndLogsAddedAndClearedTriggers) {
    LogCapture logs;
    auto t = trigger("inbox", in);
    t.watch_dir = (root / "in" / "." / ".." / "in").string();  // stored as given, watched canonical
    add({t});
    watcher->clear_triggers();
    EXPECT_EQ(
        logs.messages(kTarget, "INFO"),
        (std::vector<std::string>{"Added trigger: inbox watching " + in.string(), "Cleared all triggers"}));

    LogCapture start_logs;
    auto conn = kestrin::db::open_connection(db_path);
    ASSERT_TRUE(conn);
    auto second = TriggerWatcher::create(std::move(*conn), "agent-7");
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

    write(in / "x" / "b.csv");
    write(in / "a.csv");
    write(root / "inbox" / "d.csv");  // "in" is not a leading part of "inbox"
    write(in / "y" / "c.csv");        // only a disabled trigger there: the one above fires
    write(in / "z" / "e.csv");        // two on one folder: the first added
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
    for (const auto& c : cases) write(c.file);
    settle(in);
    for (const auto& c : cases) {
        std::vector<std::string> by;
        for (const auto& [id, path] : fired()) {
            if (path == c.file.string()) by.push_back(id);
        }
        EXPECT_EQ(by, c.fired_by.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fired_by})
            << c.file;
    }
    EXPECT_TRUE(logs.contains("File does not match glob pattern: " + (root / "other" / "g.txt").string()));
}

TEST_F(WatcherTest, FileNameMustMatchTheGlobPatternWithItsCase) {
    LogCapture logs({kTarget});
    // Outside the marker's folder, so that no trigger above takes what these do not.
    const fs::path names = root / "names";
    add({trigger("csv", names / "csv", "*.csv"), trigger("bad", names / "bad", "[a"), trigger("all", in)});
    write(names / "csv" / "a.csv");
    write(names / "csv" / "A.CSV");
    write(names / "bad" / "a");
    write(names / "bad" / "[a");
    settle(in);
    EXPECT_EQ(firings_for(names / "csv" / "a.csv"), 1u);
    EXPECT_EQ(firings_for(names / "csv" / "A.CSV"), 0u);
    EXPECT_EQ(firings_for(names / "bad" / "a"), 0u);
    EXPECT_EQ(firings_for(names / "bad" / "[a"), 0u);
    EXPECT_TRUE(logs.contains("File does not match glob pattern: " + (names / "csv" / "A.CSV").string()));
    EXPECT_TRUE(logs.contains("File does not match glob pattern: " + (names / "bad" / "[a").string()));
}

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
    for (const auto& c : cases) {
        EXPECT_EQ(kestrin::triggers::pattern_excludes(c.pattern, c.root, c.path), c.excluded)
            << "pattern '" << c.pattern << "' root " << c.root << " path " << c.path;
    }
}

TEST_F(WatcherTest, ExcludedFilesDoNotFireAndBrokenPatternsArePassedOver) {
    LogCapture logs({kTarget});
    auto t = trigger("ex", in);
    t.exclude_patterns = {"[broken", "*.TMP", "/skip.txt"};
    add({t});
    write(in / "a.tmp");
    write(in / "skip.txt");
    write(in / "keep.csv");
    settle(in);
    EXPECT_EQ(firings_for(in / "keep.csv"), 1u);
    EXPECT_EQ(firings_for(in / "a.tmp"), 0u);
    EXPECT_EQ(firings_for(in / "skip.txt"), 0u);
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
    const auto rewrite_and_wait = [&](const fs::path& p, const std::string& line, std::size_t seen) {
        write(p);
        ASSERT_TRUE(wait_until([&] { return logs.count(line + p.string()) == seen; })) << line << p;
    };
    rewrite_and_wait(a, "Waiting for file to settle: ", 1);  // first change: the window starts
    now = now.load() + 1s;
    rewrite_and_wait(a, "File debounced: ", 1);  // 1 s later: the window starts again
    now = now.load() + 4500ms;                   // 5.5 s after the first change, 4.5 s after the last
    settle(in);
    EXPECT_EQ(firings_for(a), 0u);
    now = now.load() + 500ms;  // the window has passed since the last change
    settle(in);
    EXPECT_EQ(firings_for(a), 1u);
    now = now.load() + 6s;  // a change after the firing waits out a window of its own
    rewrite_and_wait(a, "Waiting for file to settle: ", 2);
    EXPECT_EQ(firings_for(a), 1u);
    now = now.load() + 5s;
    settle(in);
    EXPECT_EQ(firings_for(a), 2u);

    // Another path has a window of its own; a window of 0 lets every event through.
    const fs::path b = in / "slow" / "b.csv";
    rewrite_and_wait(b, "Waiting for file to settle: ", 1);
    now = now.load() + 5s;
    settle(in);
    EXPECT_EQ(firings_for(b), 1u);
    EXPECT_EQ(firings_for(a), 2u);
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
    const auto handled = [&](const fs::path& p) {
        return logs.count("Trigger fired: file=" + p.string()) + logs.count("File debounced: " + p.string()) +
               logs.count("Waiting for file to settle: " + p.string());
    };
    write(file, "a\n");
    write(gone, "partial");
    ASSERT_TRUE(wait_until([&] { return handled(file) == 1 && handled(gone) == 1; }));
    fs::remove(gone);

    // Opened again and written without a close, so without an event.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "b\n", 2), 2);
    now = now.load() + 5s;
    settle(in);
    EXPECT_EQ(firings_for(file), 0u);
    EXPECT_TRUE(logs.contains("File still changing: " + file.string()));
    now = now.load() + 5s;  // unchanged since, but still open for writing
    settle(in);
    EXPECT_EQ(firings_for(file), 0u);
    EXPECT_TRUE(logs.contains("File still open for writing: " + file.string()));

    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return handled(file) == 2; }));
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
    const auto before = firings().size();

    const auto deliver = [&](FsEventKind kind, fs::path path) {
        FsEvent ev;
        ev.kind = kind;
        ev.paths = {std::move(path)};
        watcher->deliver(ev);
    };
    deliver(FsEventKind::data_changed, traversal);
    deliver(FsEventKind::data_changed, in / "folder.csv");  // an event that does not say "folder"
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
    settle(in);
    fs::rename(csv / "a.part", csv / "a.csv");  // only the new name matches
    fs::rename(in / "b.txt", in / "c.txt");     // the old name is gone: only the new fires
    settle(in);
    EXPECT_EQ(firings_for(csv / "a.part"), 0u);
    EXPECT_EQ(firings_for(csv / "a.csv"), 1u);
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
    for (const auto& c : cases) {
        write(c.written);
        ASSERT_TRUE(
            wait_until([&] { return logs.contains("Waiting for file to settle: " + c.written.string()); }));
        fs::rename(c.written, c.renamed);
        ASSERT_TRUE(
            wait_until([&] { return logs.contains("Waiting for file to settle: " + c.renamed.string()); }));
    }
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
    settle(in);
    EXPECT_EQ(firings_for(file), 0u) << "fired before the file was closed";
    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return firings_for(file) == 1; }));
    settle(in);
    EXPECT_EQ(firings_for(file), 1u);
}

TEST_F(WatcherTest, ClearAndReAddCyclesDoNotDoubleEventsAndKeepCounters) {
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
    settle(in / "m");
    ASSERT_EQ(firings_for(in / "two.csv"), 1u);
    std::vector<std::string> destinations;
    for (auto& f : firings()) {
        if (f.trigger_id == t.id) destinations.push_back(f.destination_path);
    }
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
    EXPECT_EQ(f.id[14], '4');
    EXPECT_EQ(f.trigger_id, t.id);
    EXPECT_EQ(f.file_path, (in / "report.csv").string());
    EXPECT_EQ(f.destination_path, "/out/row/agent-7/report.csv");
    EXPECT_EQ(f.transfer_id, std::nullopt);
    EXPECT_EQ(f.error_message, std::nullopt);
    const auto at = kestrin::platform::parse_rfc3339(f.fired_at);
    ASSERT_TRUE(at) << f.fired_at;
    EXPECT_TRUE(f.fired_at.ends_with("+00:00")) << f.fired_at;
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
    ASSERT_TRUE(wait_until([&] { return logs.contains("Trigger fired: file="); }));
    EXPECT_TRUE(firings().empty());
    const auto warns = logs.messages(kTarget, "WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("Failed to save trigger firing: ")) << warns[0];
    EXPECT_NE(warns[0].find("FOREIGN KEY constraint failed"), std::string::npos) << warns[0];
    EXPECT_TRUE(logs.contains("Trigger fired: file=" + (in / "a.csv").string() + ", destination=/out/a.csv"));
}

class CallbackTest : public WatcherTest {
  protected:
    void SetUp() override {
        WatcherTest::SetUp();
        watcher->set_job_callback([this](const Job& job) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            jobs.push_back(job);
            if (job_error) return std::unexpected(*job_error);
            return {};
        });
        watcher->set_firing_callback([this](std::string_view server_id, std::string_view name,
                                            std::string_view path, std::uint64_t size,
                                            std::string_view destination,
                                            std::string_view status) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            reports.push_back({std::string(server_id), std::string(name), std::string(path), size,
                               std::string(destination), std::string(status)});
            return {};
        });
    }

    // The callbacks write into this fixture's members, which go before the base's watcher would.
    void TearDown() override { watcher.reset(); }

    Trigger server_trigger(std::string name, const fs::path& dir,
                           std::string destination = "/remote/{{filename}}") {
        auto t = trigger(std::move(name), dir, "*", std::move(destination));
        t.server_trigger_id = "srv-" + t.name;
        t.protocol = "sftp";
        t.host = "files.example";
        t.port = 2222;
        t.username = "drop";
        t.private_key_path = "/keys/id_ed25519";
        t.exclude_patterns = {"*.tmp"};
        return t;
    }

    std::size_t report_count() {
        std::lock_guard lock(mutex);
        return reports.size();
    }

    std::mutex mutex;
    std::vector<Job> jobs;
    std::vector<Reported> reports;
    std::optional<std::string> job_error;
};

TEST_F(CallbackTest, FiringHandsOnAOneShotJobAndAReport) {
    add({server_trigger("upload", in)});
    write(in / "report.csv", "12345");
    ASSERT_TRUE(wait_until([&] { return report_count() == 1; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(jobs.size(), 1u);
    const Job& job = jobs[0];
    const auto row = firings().at(0);

    EXPECT_TRUE(kestrin::platform::Uuid::parse(job.id));
    EXPECT_NE(job.id, row.id);
    EXPECT_EQ(job.name, "upload: report.csv");
    const auto at = std::chrono::floor<std::chrono::seconds>(*kestrin::platform::parse_rfc3339(row.fired_at));
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{at - day};
    EXPECT_EQ(job.schedule, std::to_string(hms.seconds().count()) + " " +
                                std::to_string(hms.minutes().count()) + " " +
                                std::to_string(hms.hours().count()) + " " +
                                std::to_string(static_cast<unsigned>(ymd.day())) + " " +
                                std::to_string(static_cast<unsigned>(ymd.month())) + " * " +
                                std::to_string(static_cast<int>(ymd.year())));
    EXPECT_EQ(job.source, (in / "report.csv").string());
    EXPECT_EQ(job.destination, "/remote/report.csv");
    EXPECT_EQ(job.protocol, "sftp");
    EXPECT_EQ(job.host, "files.example");
    EXPECT_EQ(job.port, 2222);
    EXPECT_EQ(job.username, "drop");
    EXPECT_EQ(job.private_key_path, "/keys/id_ed25519");
    EXPECT_TRUE(job.enabled);
    EXPECT_EQ(job.max_retries, 3);
    EXPECT_EQ(job.retry_backoff_ms, 1000);
    EXPECT_EQ(job.exclude_patterns, std::nullopt);
    EXPECT_EQ(job.next_run_at, std::nullopt);
    EXPECT_EQ(job.last_run_at, std::nullopt);
    EXPECT_EQ(job.server_job_id, std::nullopt);
    EXPECT_EQ(job.hooks, std::nullopt);
    EXPECT_EQ(job.password, std::nullopt);
    EXPECT_EQ(job.created_at, row.fired_at);

    EXPECT_EQ(reports, (std::vector<Reported>{{"srv-upload", "upload", (in / "report.csv").string(), 5,
                                               "/remote/report.csv", "fired"}}));
}

TEST_F(CallbackTest, ArchivesTheAgentPacksBesideASourceNeverFire) {
    auto t = server_trigger("pack", in, (root / "out" / "{{filename}}").string());
    t.protocol = "local";
    t.host.reset();
    t.port.reset();
    t.username.reset();
    t.private_key_path.reset();
    t.exclude_patterns.clear();
    add({t});
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += "id,name,value\n";
    write(in / "r.csv", rows);
    ASSERT_TRUE(wait_until([&] { return report_count() == 1; }));
    Job job;
    {
        std::lock_guard lock(mutex);
        job = jobs.at(0);
    }
    // Run as the scheduler runs it: read back from agent.db, packing is wanted.
    job.compression = "";
    kestrin::core::TransferQueue queue;
    LogCapture packing{"kestrin_agent::jobs::executor"};
    kestrin::jobs::ExecutorOptions options;
    options.own_files = own_files;
    const auto ran = kestrin::jobs::execute_job(job, queue, std::nullopt, options);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    // The archive is written under a hidden name of the agent's own beside the source.
    const std::string success =
        "Compression successful: " + (in / "r.csv").string() + " -> " + (in / ".r.kestrin-").string();
    ASSERT_TRUE(packing.contains(success));
    const auto lines = packing.messages("kestrin_agent::jobs::executor");
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.starts_with(success); });
    ASSERT_NE(line, lines.end());
    const fs::path archive = line->substr(line->find(" -> ") + 4, line->rfind(" (") - line->find(" -> ") - 4);
    EXPECT_EQ(archive.parent_path(), in);
    settle(in);
    // The marker's report comes after its job is handed on: the watcher is done with it.
    ASSERT_TRUE(wait_until([&] { return report_count() == 2; }));
    for (const auto& [trigger_id, path] : fired()) {
        EXPECT_TRUE(path == (in / "r.csv").string() ||
                    fs::path(path).filename().native().starts_with("zz-marker"))
            << "fired for " << path;
    }
    EXPECT_EQ(firings_for(in / "r.csv"), 1u) << "one file dropped, one firing";
    EXPECT_FALSE(fs::exists(in / "r.zip"));
    EXPECT_FALSE(fs::exists(archive));
}

// Dropping the watcher waits for a callback still running and for the events queued before the
// drop; once the drop returns, no callback runs.
TEST_F(CallbackTest, DroppingTheWatcherWaitsForItsCallbacksAndNoneRunsAfter) {
    std::mutex order_mutex;
    std::condition_variable order_changed;
    bool released = false;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        {
            std::lock_guard lock(order_mutex);
            order.push_back(std::move(what));
        }
        order_changed.notify_all();
    };
    const auto release = [&] {
        {
            std::lock_guard lock(order_mutex);
            released = true;
        }
        order_changed.notify_all();
    };
    // The watcher goes before what its callback uses, also when an assertion ends the test early.
    struct DropFirst {
        std::function<void()> drop;
        ~DropFirst() { drop(); }
    } drop_first{[&] {
        release();
        watcher.reset();
    }};
    watcher->set_firing_callback([&](std::string_view, std::string_view, std::string_view path, std::uint64_t,
                                     std::string_view, std::string_view) -> std::expected<void, std::string> {
        const std::string name = fs::path(path).filename().string();
        note("enter " + name);
        {
            std::unique_lock lock(order_mutex);
            order_changed.wait(lock, [&] { return released; });
        }
        note("leave " + name);
        return {};
    });
    // Written before its folder is watched: only the event handed over below tells of it.
    write(in / "b.csv");
    add({server_trigger("upload", in)});
    write(in / "a.csv");
    {
        std::unique_lock lock(order_mutex);
        ASSERT_TRUE(order_changed.wait_for(lock, std::chrono::minutes(2), [&] { return !order.empty(); }));
    }
    FsEvent queued;
    queued.kind = FsEventKind::data_changed;
    queued.paths = {in / "b.csv"};
    watcher->deliver(queued);

    std::thread dropper([&] {
        watcher.reset();
        note("dropped");
    });
    release();
    dropper.join();
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"enter a.csv", "leave a.csv", "enter b.csv", "leave b.csv",
                                               "dropped"}));
}

TEST_F(CallbackTest, FailedJobCreationIsReportedAsFailed) {
    LogCapture logs;
    job_error = "Failed to create job: disk I/O error";
    add({server_trigger("upload", in)});
    write(in / "a.csv", "abc");
    ASSERT_TRUE(wait_until([&] { return report_count() == 1; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports[0].status, "failed");
    EXPECT_EQ(reports[0].size, 3u);
    EXPECT_EQ(logs.messages(kTarget, "WARN"),
              std::vector<std::string>{
                  "Failed to create job for trigger 'upload': Failed to create job: disk I/O error"});
}

TEST_F(CallbackTest, LocalTriggersAndUnusableDestinationsOnlyRecordTheFiring) {
    LogCapture logs;
    auto local = server_trigger("local", in / "local");
    local.server_trigger_id.reset();
    add({local, server_trigger("empty", in / "empty", ""), server_trigger("marker", in)});
    write(in / "local" / "a.csv");
    write(in / "empty" / "b.csv");
    write(in / "c.csv");
    ASSERT_TRUE(wait_until([&] { return report_count() == 1; }));
    settle(in);
    EXPECT_EQ(firings_for(in / "local" / "a.csv"), 1u);
    EXPECT_EQ(firings_for(in / "empty" / "b.csv"), 1u);
    // The marker's callbacks follow its recorded firing.
    ASSERT_TRUE(wait_until([&] { return report_count() == 2; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(jobs.size(), 2u);  // c.csv and the marker
    EXPECT_EQ(jobs[0].source, (in / "c.csv").string());
    EXPECT_EQ(reports.size(), 2u);
    const auto warns = logs.messages(kTarget, "WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0], "Rendered destination is empty or holds a NUL, not handing on the firing for: " +
                            (in / "empty" / "b.csv").string());
}

// A destination no file system takes (longer than the longest path) is recorded but never
// handed on; one just within the longest path is.
TEST_F(CallbackTest, DestinationsLongerThanTheLongestPathOnlyRecordTheFiring) {
    LogCapture logs;
    const std::string within = "/" + std::string(kestrin::platform::kMaxPathBytes - 1, 'd');
    const std::string too_long = "/remote/{{filename}}/" + std::string(kestrin::platform::kMaxPathBytes, 'x');
    add({server_trigger("long", in / "long", too_long), server_trigger("within", in / "within", within),
         server_trigger("marker", in)});
    write(in / "long" / "b.csv");
    write(in / "within" / "w.csv");
    write(in / "c.csv");
    ASSERT_TRUE(wait_until([&] { return report_count() == 2; }));
    settle(in);
    EXPECT_EQ(firings_for(in / "long" / "b.csv"), 1u);
    // The marker's callbacks follow its recorded firing.
    ASSERT_TRUE(wait_until([&] { return report_count() == 3; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(jobs.size(), 3u);  // w.csv, c.csv and the marker
    for (const auto& job : jobs) EXPECT_LE(job.destination.size(), kestrin::platform::kMaxPathBytes);
    EXPECT_EQ(logs.messages(kTarget, "WARN"),
              std::vector<std::string>{"Rendered destination is longer than 4095 bytes, not handing on the "
                                       "firing for: " +
                                       (in / "long" / "b.csv").string()});
}

TEST_F(WatcherTest, AddTriggersStopsAtTheFirstBadTrigger) {
    LogCapture logs;
    auto t1 = trigger("T1", in / "one");
    auto t2 = trigger("T2", in);
    t2.watch_dir = "relative/dir";
    auto t3 = trigger("T3", in / "three");
    fs::create_directories(in / "one");
    fs::create_directories(in / "three");
    auto r = watcher->add_triggers({t1, t2, t3});
    ASSERT_FALSE(r);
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
    EXPECT_EQ(stored, std::vector<std::string>{"T1"});

    write(in / "three" / "x.csv");
    settle(in / "one");
    EXPECT_EQ(firings_for(in / "three" / "x.csv"), 0u);
}

TEST_F(WatcherTest, DroppingTheWatcherHandlesQueuedEventsAndReleasesCallbacks) {
    add({trigger("all", in)});
    auto token = std::make_shared<int>(0);
    watcher->set_job_callback([token](const Job&) -> std::expected<void, std::string> { return {}; });
    for (int i = 0; i < 3; ++i) {
        write(in / ("q" + std::to_string(i)));
        FsEvent ev;
        ev.kind = FsEventKind::data_changed;
        ev.paths = {in / ("q" + std::to_string(i))};
        watcher->deliver(ev);
    }
    EXPECT_EQ(token.use_count(), 2);
    watcher.reset();
    EXPECT_EQ(token.use_count(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_GE(firings_for(in / ("q" + std::to_string(i))), 1u);
}

}  // namespace
