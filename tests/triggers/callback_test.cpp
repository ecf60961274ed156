/*
 * Exercises what follows when a watched trigger fires. The firing is recorded, a one-shot transfer
 * job built from the trigger is handed to the job callback, and a report goes to the report
 * callback. Each test adds triggers, writes files into their folders, and waits for the report
 * count to reach a target. It then reads the collected jobs and reports under the fixture's mutex,
 * because callbacks append to them from the watcher's side. Further cases run a handed-on job
 * through the executor, drop the watcher while a callback is blocked, and feed failing job
 * creation or destinations that cannot be used.
 */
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
#include "triggers/watcher.hpp"
#include "triggers/watcher_fixture.hpp"

namespace {
using namespace kestrin::testing::watcher;

TEST_F(CallbackTest, FiringHandsOnAOneShotJobAndAReport) {
    add({server_trigger("upload", in)});
    write(in / "report.csv", "12345");
    // The report is awaited rather than the job, because the report comes after the job is handed
    // on.
    ASSERT_TRUE(wait_until([&] { return report_count() == 1; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(jobs.size(), 1u);
    const Job& job = jobs[0];
    // The first recorded firing gives the firing id and timestamp that the job is checked against.
    const auto row = firings().at(0);

    EXPECT_TRUE(kestrin::platform::Uuid::parse(job.id));
    // The job gets its own UUID rather than reusing the firing's id.
    EXPECT_NE(job.id, row.id);
    EXPECT_EQ(job.name, "upload: report.csv");
    // The schedule pins the job to the firing's second as "sec min hour day month * year". A
    // firing at 2025-01-31T08:15:02 gives "2 15 8 31 1 * 2025". Flooring to seconds drops any
    // fraction the stored timestamp carries.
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
    // Connection details are copied from the trigger. The destination is the template rendered for
    // report.csv.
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
    // Fields the trigger does not supply stay unset, so the job has no retry history, no next run
    // and no server job id.
    EXPECT_EQ(job.exclude_patterns, std::nullopt);
    EXPECT_EQ(job.next_run_at, std::nullopt);
    EXPECT_EQ(job.last_run_at, std::nullopt);
    EXPECT_EQ(job.server_job_id, std::nullopt);
    EXPECT_EQ(job.hooks, std::nullopt);
    EXPECT_EQ(job.password, std::nullopt);
    EXPECT_EQ(job.created_at, row.fired_at);

    // The report holds the server trigger id, the trigger name, the file path, its size (5 bytes
    // for "12345"), the rendered destination and the status "fired".
    EXPECT_EQ(reports, (std::vector<Reported>{{"srv-upload", "upload", (in / "report.csv").string(), 5,
                                               "/remote/report.csv", "fired"}}));
}

TEST_F(CallbackTest, ArchivesTheAgentPacksBesideASourceNeverFire) {
    auto t = server_trigger("pack", in, (root / "out" / "{{filename}}").string());
    // A local trigger without host, port, user or key, so the executor can run its job on this
    // machine.
    t.protocol = "local";
    t.host.reset();
    t.port.reset();
    t.username.reset();
    t.private_key_path.reset();
    t.exclude_patterns.clear();
    add({t});
    std::string rows;
    // 2000 rows of 14 bytes make a 28,000-byte file for the executor to pack.
    for (int i = 0; i < 2000; ++i) rows += "id,name,value\n";
    write(in / "r.csv", rows);
    ASSERT_TRUE(wait_until([&] { return report_count() == 1; }));
    Job job;
    {
        std::lock_guard lock(mutex);
        // The job is copied out under the lock, so the executor runs without holding the fixture's
        // mutex.
        job = jobs.at(0);
    }
    // Run as the scheduler runs it: read back from agent.db, packing is wanted.
    job.compression = "";
    kestrin::core::TransferQueue queue;
    LogCapture packing{"kestrin_agent::jobs::executor"};
    kestrin::jobs::ExecutorOptions options;
    // The fixture's own-writes record is shared with the executor, so the archive it writes beside
    // the source is known as the agent's.
    options.own_files = own_files.get();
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
    // The archive path is the text between " -> " and the last " (". For "… -> /in/.r.kestrin-Q1
    // (…)" this gives "/in/.r.kestrin-Q1".
    const fs::path archive = line->substr(line->find(" -> ") + 4, line->rfind(" (") - line->find(" -> ") - 4);
    EXPECT_EQ(archive.parent_path(), in);
    // Settling lets any event the archive raised be delivered before the firings are checked.
    settle(in);
    // The marker's report comes after its job is handed on: the watcher is done with it.
    ASSERT_TRUE(wait_until([&] { return report_count() == 2; }));
    // Only r.csv and zz-marker files may have fired. Any other path means the archive or a
    // leftover woke the trigger.
    for (const auto& [trigger_id, path] : fired()) {
        EXPECT_TRUE(path == (in / "r.csv").string() ||
                    fs::path(path).filename().native().starts_with("zz-marker"))
            << "fired for " << path;
    }
    EXPECT_EQ(firings_for(in / "r.csv"), 1u) << "one file dropped, one firing";
    // After the run no archive is left, neither a plain r.zip nor the hidden one beside the
    // source.
    EXPECT_FALSE(fs::exists(in / "r.zip"));
    EXPECT_FALSE(fs::exists(archive));
}

// Dropping the watcher waits for a callback still running and for the events queued before the
// drop; once the drop returns, no callback runs.
TEST_F(CallbackTest, DroppingTheWatcherWaitsForItsCallbacksAndNoneRunsAfter) {
    // order records enter, leave and drop events in sequence. released gates the callback so it
    // stays inside until the test lets it go.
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
        // Releasing first matters. Otherwise reset would wait forever on a callback blocked on
        // released.
        release();
        watcher.reset();
    }};
    // The callback blocks until released, so the drop starts while a callback is still running.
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
        // The wait is bounded so a watcher that never calls back fails the assertion instead of
        // hanging the test.
        ASSERT_TRUE(order_changed.wait_for(lock, std::chrono::minutes(2), [&] { return !order.empty(); }));
    }
    FsEvent queued;
    queued.kind = FsEventKind::data_changed;
    queued.paths = {in / "b.csv"};
    // b.csv is handed over while the a.csv callback is still blocked, so it is queued before the
    // drop begins.
    watcher->deliver(queued);

    // reset runs on its own thread because it blocks until the running and queued callbacks
    // finish.
    std::thread dropper([&] {
        watcher.reset();
        note("dropped");
    });
    // Releasing lets a.csv finish. b.csv then runs without blocking, since released stays true,
    // and only then can the drop return.
    release();
    dropper.join();
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"enter a.csv", "leave a.csv", "enter b.csv", "leave b.csv",
                                               "dropped"}));
}

TEST_F(CallbackTest, FailedJobCreationIsReportedAsFailed) {
    LogCapture logs;
    // With job_error set, the fixture's job callback fails with this message instead of storing
    // the job.
    job_error = "Failed to create job: disk I/O error";
    add({server_trigger("upload", in)});
    write(in / "a.csv", "abc");
    ASSERT_TRUE(wait_until([&] { return report_count() == 1; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports[0].status, "failed");
    // The report still carries the file's size of 3 bytes for "abc", and its status becomes
    // "failed".
    EXPECT_EQ(reports[0].size, 3u);
    EXPECT_EQ(logs.messages(kTarget, "WARN"),
              std::vector<std::string>{
                  "Failed to create job for trigger 'upload': Failed to create job: disk I/O error"});
}

TEST_F(CallbackTest, LocalTriggersAndUnusableDestinationsOnlyRecordTheFiring) {
    LogCapture logs;
    auto local = server_trigger("local", in / "local");
    // Without a server trigger id the firing is only recorded. Nothing is reported or handed on.
    local.server_trigger_id.reset();
    // An empty destination template renders to nothing, which makes the firing unusable.
    add({local, server_trigger("empty", in / "empty", ""), server_trigger("marker", in)});
    write(in / "local" / "a.csv");
    write(in / "empty" / "b.csv");
    write(in / "c.csv");
    // Only c.csv is reported. The local firing and the empty-destination firing produce no report.
    ASSERT_TRUE(wait_until([&] { return report_count() == 1; }));
    settle(in);
    EXPECT_EQ(firings_for(in / "local" / "a.csv"), 1u);
    EXPECT_EQ(firings_for(in / "empty" / "b.csv"), 1u);
    // The marker's callbacks follow its recorded firing.
    ASSERT_TRUE(wait_until([&] { return report_count() == 2; }));
    std::lock_guard lock(mutex);
    // The local firing and the empty-destination firing produced no jobs.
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
    // "/" plus kMaxPathBytes - 1 characters is exactly kMaxPathBytes bytes, right at the limit.
    const std::string within = "/" + std::string(kestrin::platform::kMaxPathBytes - 1, 'd');
    // kMaxPathBytes characters after a prefix exceed the limit whatever the filename adds.
    const std::string too_long = "/remote/{{filename}}/" + std::string(kestrin::platform::kMaxPathBytes, 'x');
    add({server_trigger("long", in / "long", too_long), server_trigger("within", in / "within", within),
         server_trigger("marker", in)});
    write(in / "long" / "b.csv");
    write(in / "within" / "w.csv");
    write(in / "c.csv");
    // Two reports are expected, for w.csv and c.csv. The long destination is not reported.
    ASSERT_TRUE(wait_until([&] { return report_count() == 2; }));
    settle(in);
    EXPECT_EQ(firings_for(in / "long" / "b.csv"), 1u);
    // The marker's callbacks follow its recorded firing.
    ASSERT_TRUE(wait_until([&] { return report_count() == 3; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(jobs.size(), 3u);  // w.csv, c.csv and the marker
    // Every handed-on destination fits, including the one exactly at the limit.
    for (const auto& job : jobs) EXPECT_LE(job.destination.size(), kestrin::platform::kMaxPathBytes);
    EXPECT_EQ(logs.messages(kTarget, "WARN"),
              std::vector<std::string>{"Rendered destination is longer than 4095 bytes, not handing on the "
                                       "firing for: " +
                                       (in / "long" / "b.csv").string()});
}

}  // namespace
