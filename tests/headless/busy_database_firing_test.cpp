// A watched file that settles while a second writer holds agent.db (a write transaction kept past
// the busy time-out): its firing is kept and its job stored once the writer lets go, so the file
// is sent; a firing still kept when the agent stops is named.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/queue.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/trigger_callbacks.hpp"
#include "jobs/cron_scheduler.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "triggers/watcher.hpp"

namespace fs = std::filesystem;
using kestrin::testing::LogCapture;
using kestrin::testing::wait_until;

namespace {

// Log target that both tests capture; every expected message below is matched only among this
// target's lines.
constexpr const char* kFiringWatcherTarget = "kestrin_agent::triggers::watcher";

class BusyDatabaseFiringTest : public kestrin::testing::SandboxTest {
  protected:
    void SetUp() override {
        // The expected log lines are built from root, so it is resolved once here, and the trigger
        // is then given paths under this same resolved root.
        root = fs::canonical(sandbox.root());
        fs::create_directories(root / "in");
        fs::create_directories(root / "out");
        db_path = root / "data" / "agent.db";
        auto conn = kestrin::db::open_connection(db_path);
        ASSERT_TRUE(conn) << conn.error();
        auto w = kestrin::triggers::TriggerWatcher::create(std::move(*conn), "agent-7", own_files);
        ASSERT_TRUE(w) << w.error();
        watcher = std::move(*w);
        // The job callback is handed db_path, the same file the writer locks below.
        watcher->set_job_callback(kestrin::headless::make_job_callback(db_path));
        // Only the file name and status are kept, e.g. "a.csv fired", so the expected list does
        // not depend on the sandbox path.
        watcher->set_firing_callback([this](std::string_view, std::string_view, std::string_view file,
                                            std::uint64_t, std::string_view,
                                            std::string_view status) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            reports.push_back(fs::path(file).filename().string() + " " + std::string(status));
            return {};
        });
        kestrin::triggers::Trigger t;
        t.id = kestrin::platform::Uuid::new_v4().to_string();
        t.name = "one";
        t.watch_dir = (root / "in").string();
        t.glob_pattern = std::string("*.csv");
        t.destination_template = (root / "out" / "{{filename}}").string();
        // No debounce wait, so a file fires as soon as the watcher takes it up and the waits below
        // stay short.
        t.debounce_ms = 0;
        t.server_trigger_id = "srv-one";
        t.created_at = t.updated_at = kestrin::platform::now_rfc3339();
        auto added = watcher->add_triggers({t});
        ASSERT_TRUE(added) << added.error();
        // The second writer: its own connection, holding a write transaction until told.
        auto other = kestrin::db::open_plain_connection(db_path);
        ASSERT_TRUE(other) << other.error();
        writer = std::move(*other);
    }

    void drop(const std::string& name) {
        // The stream is a temporary, so the file is closed and complete when the statement ends;
        // its content, e.g. "rows of a.csv", is what the final check reads back.
        std::ofstream(root / "in" / name, std::ios::binary) << "rows of " << name;
    }
    std::size_t jobs_stored() { return rows_in("jobs"); }
    std::size_t firings_stored() { return rows_in("trigger_firings"); }
    // Counts rows through a fresh connection on each call. A failed open, prepare, bind or step
    // counts as zero, so a wait_until poll simply tries again instead of failing. The table name
    // is pasted into the SQL, and only the two fixed names above are passed.
    std::size_t rows_in(const std::string& table) {
        auto conn = kestrin::db::open_plain_connection(db_path);
        if (!conn) return 0;
        auto st = kestrin::db::Statement::prepare(conn->get(), "SELECT COUNT(*) FROM " + table);
        if (!st || !st->bind() || !st->step().value_or(false)) return 0;
        return st->integer<std::size_t>(0).value_or(0);
    }
    // Returns a copy taken under the lock, so a caller can inspect it while the watcher keeps
    // appending.
    std::vector<std::string> reported() {
        std::lock_guard lock(mutex);
        return reports;
    }

    fs::path root, db_path;
    kestrin::core::OwnFiles own_files;
    std::unique_ptr<kestrin::triggers::TriggerWatcher> watcher;
    kestrin::db::Connection writer;
    // Guards reports, which the firing callback fills from the watcher.
    std::mutex mutex;
    std::vector<std::string> reports;
};

TEST_F(BusyDatabaseFiringTest, AFiringWhoseJobFindsTheDatabaseBusyIsStoredOnceItIsFree) {
    LogCapture logs({kFiringWatcherTarget});
    // BEGIN IMMEDIATE takes the write lock at once, so every store the watcher attempts from here
    // on meets a busy database until the COMMIT below.
    ASSERT_TRUE(kestrin::db::execute(writer.get(), "BEGIN IMMEDIATE"));
    drop("a.csv");
    // The first store waits out the busy time-out; a file that fires meanwhile waits behind it.
    ASSERT_TRUE(wait_until([&] {
        return logs.count("Firing trigger 'one' for file: " + (root / "in" / "a.csv").string()) == 1;
    }));
    drop("b.csv");
    ASSERT_TRUE(wait_until([&] { return logs.count("not stored yet, kept to store again") == 1; }));
    // While the lock is held nothing may be reported: the firing callback is expected only after a
    // job is stored.
    EXPECT_TRUE(reported().empty()) << "reported once its job is stored";
    ASSERT_TRUE(kestrin::db::execute(writer.get(), "COMMIT"));

    // After the COMMIT both kept jobs must be stored, and then reported in the order their files
    // fired.
    ASSERT_TRUE(wait_until([&] { return jobs_stored() == 2; }));
    ASSERT_TRUE(wait_until([&] { return reported().size() == 2; }));
    EXPECT_EQ(reported(), (std::vector<std::string>{"a.csv fired", "b.csv fired"}));
    EXPECT_EQ(logs.count("Failed to create job for trigger"), 0U);
    EXPECT_EQ(logs.count("Failed to save trigger firing"), 0U);
    EXPECT_EQ(firings_stored(), 2U);
    kestrin::core::TransferQueue queue;
    // Running the stored jobs with an empty queue must deliver each file; the expected path puts
    // it in a folder named for its stem, e.g. out/a/a.csv for a.csv.
    kestrin::jobs::run_cron_pass(db_path, queue, {});
    for (const char* name : {"a.csv", "b.csv"})
        EXPECT_EQ(kestrin::testing::read_file(root / "out" / fs::path(name).stem() / name),
                  std::string("rows of ") + name);
}

TEST_F(BusyDatabaseFiringTest, AStopNamesEveryFiredFileWhoseJobWasNeverStored) {
    LogCapture logs({kFiringWatcherTarget});
    // The lock is held through the stop, so neither firing can ever be stored.
    ASSERT_TRUE(kestrin::db::execute(writer.get(), "BEGIN IMMEDIATE"));
    drop("a.csv");
    // Waiting for a.csv to be kept before dropping b.csv fixes the order in which the error names
    // them.
    ASSERT_TRUE(wait_until([&] { return logs.count("kept to store again") == 1; }));
    drop("b.csv");
    ASSERT_TRUE(wait_until([&] {
        return logs.count("Firing kept until agent.db takes it: " + (root / "in" / "b.csv").string()) == 1;
    }));
    watcher->stop();
    const auto errors = logs.messages(kFiringWatcherTarget, "ERROR");
    // Exactly one ERROR, naming both kept files in the order they fired.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0],
              "File watcher stopped with 2 fired files whose jobs were never stored in agent.db (they are "
              "not sent): " +
                  (root / "in" / "a.csv").string() + ", " + (root / "in" / "b.csv").string());
    // Committing only after the stop shows the kept firings were dropped rather than stored late:
    // no job appears.
    ASSERT_TRUE(kestrin::db::execute(writer.get(), "COMMIT"));
    EXPECT_EQ(jobs_stored(), 0U);
}

}  // namespace
