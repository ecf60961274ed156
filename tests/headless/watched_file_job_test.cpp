// A file that a logger writes row by row, closing it after every row, in a folder that a
// dashboard trigger watches: the agent fires once, after the rows have stopped, and the job of
// that firing sends every row when the scheduler runs it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
using namespace std::chrono_literals;
using kestrin::testing::LogCapture;
using kestrin::testing::wait_until;

namespace {

constexpr const char* kWatcherTarget = "kestrin_agent::triggers::watcher";

// Opens, appends and closes, as a logger or a shell loop does for every row.
void append_row(const fs::path& file, const std::string& row) {
    std::ofstream(file, std::ios::binary | std::ios::app) << row;
}

class WatchedFileJobTest : public kestrin::testing::SandboxTest {
  protected:
    void SetUp() override {
        root = fs::canonical(sandbox.root());
        fs::create_directories(root / "in" / "logs");
        fs::create_directories(root / "out");
        db_path = root / "data" / "agent.db";
        auto conn = kestrin::db::open_connection(db_path);
        ASSERT_TRUE(conn) << conn.error();
        auto w = kestrin::triggers::TriggerWatcher::create(std::move(*conn), "agent-7", own_files, [this] {
            return std::chrono::steady_clock::time_point(now.load());
        });
        ASSERT_TRUE(w) << w.error();
        watcher = std::move(*w);
        watcher->set_job_callback(kestrin::headless::make_job_callback(db_path));
        auto reader_conn = kestrin::db::open_plain_connection(db_path);
        ASSERT_TRUE(reader_conn) << reader_conn.error();
        reader = std::move(*reader_conn);
    }

    kestrin::triggers::Trigger trigger(std::string name, const fs::path& dir, std::uint64_t debounce_ms) {
        kestrin::triggers::Trigger t;
        t.id = kestrin::platform::Uuid::new_v4().to_string();
        t.name = std::move(name);
        t.watch_dir = dir.string();
        t.glob_pattern = std::string("*");  // not assigned from the literal: GCC 12 -O3 sees an overlap there
        t.destination_template = (root / "out" / "{{filename}}").string();
        t.debounce_ms = debounce_ms;
        t.created_at = t.updated_at = kestrin::platform::now_rfc3339();
        return t;
    }

    std::size_t rows_of(const std::string& sql, const std::string& value) {
        auto st = kestrin::db::Statement::prepare(reader.get(), sql);
        EXPECT_TRUE(st) << st.error();
        if (!st || !st->bind(value) || !st->step().value_or(false)) return 0;
        return st->integer<std::size_t>(0).value_or(0);
    }
    std::size_t firings_for(const fs::path& file) {
        return rows_of("SELECT COUNT(*) FROM trigger_firings WHERE file_path = ?1", file.string());
    }
    std::size_t jobs_for(const fs::path& file) {
        return rows_of("SELECT COUNT(*) FROM jobs WHERE source = ?1", file.string());
    }

    // A file dropped into the folder of the window-0 trigger fires at once; events are handled
    // in order, and files due by the clock fire before the next event, so once it has fired
    // every file due by then has fired too.
    void wake_and_wait() {
        const fs::path marker = root / "in" / ("marker-" + std::to_string(++markers));
        append_row(marker, "m");
        ASSERT_TRUE(wait_until([&] { return firings_for(marker) == 1; })) << marker;
    }

    fs::path root, db_path;
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
    kestrin::core::OwnFiles own_files;
    std::unique_ptr<kestrin::triggers::TriggerWatcher> watcher;
    kestrin::db::Connection reader;
    int markers = 0;
};

TEST_F(WatchedFileJobTest, RowByRowWriterIsSentWholeByTheOneJobOfItsOneFiring) {
    LogCapture logs({kWatcherTarget});
    auto logs_trigger = trigger("logs", root / "in" / "logs", 5000);
    logs_trigger.server_trigger_id = "srv-logs";  // so that the firing makes a job
    auto added = watcher->add_triggers({logs_trigger, trigger("marker", root / "in", 0)});
    ASSERT_TRUE(added) << added.error();

    const fs::path file = root / "in" / "logs" / "slow.csv";
    // Every change of the file the watcher has handled, whatever it made of it.
    const auto handled = [&] {
        return logs.count("Trigger fired: file=" + file.string()) +
               logs.count("File debounced: " + file.string()) +
               logs.count("Waiting for file to settle: " + file.string());
    };
    constexpr std::size_t kRows = 30;
    std::string rows;
    std::size_t fired_while_writing = 0;
    bool lost = false;
    // One second of the clock between rows: each inside the window, all far beyond it.
    std::thread writer([&] {
        for (std::size_t i = 0; i < kRows; ++i) {
            const std::string row = fmt::format("{},reading-{},{}\n", i, i * 7, i * i);
            append_row(file, row);
            rows += row;
            if (!wait_until([&] { return handled() == i + 1; })) {
                lost = true;
                return;
            }
            fired_while_writing += firings_for(file);
            now = now.load() + 1s;
        }
    });
    writer.join();
    ASSERT_FALSE(lost) << "a close was not handled";
    EXPECT_EQ(fired_while_writing, 0u) << "fired while the writer was still at work";

    now = now.load() + 3s;  // 4 s after the last row: still inside the window
    wake_and_wait();
    EXPECT_EQ(firings_for(file), 0u);
    now = now.load() + 1s;  // 5 s after it
    wake_and_wait();
    ASSERT_EQ(firings_for(file), 1u);
    ASSERT_EQ(jobs_for(file), 1u);

    kestrin::core::TransferQueue queue;
    kestrin::jobs::run_cron_pass(db_path, queue, {});
    // A local job packs the text file, sends the archive and unpacks it beside the destination.
    EXPECT_EQ(kestrin::testing::read_file(root / "out" / "slow" / "slow.csv"), rows);

    // Nothing about the file is left to fire later.
    now = now.load() + 1h;
    wake_and_wait();
    EXPECT_EQ(firings_for(file), 1u);
    EXPECT_EQ(jobs_for(file), 1u);
}

}  // namespace
