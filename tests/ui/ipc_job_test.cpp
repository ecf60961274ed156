// The job commands through the dispatch, with real files for the runs started from the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/sql_rows.hpp"
#include "db/statement.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/paced_job.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "ui/ipc_support.hpp"

namespace kestrin::ui::ipc_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Helpers that create jobs and read job_runs or run raw SQL, each opening its own connection to
// the test's database.
class JobCommandsTest : public IpcTest {
  protected:
    // Returns the new job's id, parsed from the JSON string the answer carries; on failure it
    // records the error and returns an empty id.
    std::string create(const std::string& name, const std::string& source, const std::string& destination,
                       const std::string& schedule = "0 */5 * * * *") {
        const Answer answer = call("create_job", {{"name", name},
                                                  {"schedule", schedule},
                                                  {"source", source},
                                                  {"destination", destination},
                                                  {"protocol", "local"}});
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text).get<std::string>() : "";
    }
    // Each row reads back as text, with a null error_message read as the text "NULL".
    std::vector<testing::SqlRow> runs() {
        auto conn = open_db();
        return testing::sql_rows(conn.get(), "SELECT id, job_id, status, error_message FROM job_runs");
    }
    // The job's copy paced at 1 MB a second.
    void set_paced(const std::string& id) {
        auto conn = open_db();
        // The limit is given in MB a second, so 1 paces the job's copy to 1 MB a second.
        auto done = kestrin::testing::set_job_bandwidth(conn.get(), id, 1);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
    // Any failure of the statement stops the test that called it.
    void run_sql(const std::string& sql) {
        auto conn = open_db();
        auto done = db::execute(conn.get(), sql);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
};

// Creation logs two lines per job, listing puts the newest first, and deleting an absent id still
// succeeds.
TEST_F(JobCommandsTest, CreatedJobsAreListedNewestFirstAndDeleted) {
    testing::LogCapture logs;
    const std::string first = create("first", "/in/a", "/out/a");
    // The schedule is not checked when stored: "bad schedule" is accepted.
    const std::string second = create("second", "/in/b", "/out/b", "bad schedule");
    ASSERT_TRUE(platform::Uuid::parse(first).has_value());
    // Parsing and printing the id gives back the same text, so it is already in canonical form.
    EXPECT_EQ(platform::Uuid::parse(first)->to_string(), first);
    EXPECT_EQ(logs.messages(kCommands),
              (std::vector<std::string>{
                  "Creating scheduled job: first", "Scheduled job created successfully: " + first,
                  "Creating scheduled job: second", "Scheduled job created successfully: " + second}));

    logs.clear();
    const Answer listed = call("list_jobs");
    ASSERT_TRUE(listed.ok) << listed.text;
    // ordered_json keeps the keys in the order sent, so the dump below pins the field order too.
    const auto jobs = nlohmann::ordered_json::parse(listed.text);
    ASSERT_EQ(jobs.size(), 2U);
    // The second job, created later, comes first.
    EXPECT_EQ(jobs[0]["id"], second);
    EXPECT_EQ(jobs[0]["schedule"], "bad schedule");  // stored unread
    EXPECT_EQ(jobs[1]["id"], first);
    // created_at depends on the clock, so it is taken from the answer and spliced into the
    // expected text.
    const std::string created_at = jobs[1]["created_at"];
    EXPECT_TRUE(platform::parse_rfc3339(created_at).has_value()) << created_at;
    // Defaults of a new job: enabled, three retries, a 1000 ms backoff, no bandwidth limit, an
    // empty compression and nulls for the unset fields.
    EXPECT_EQ(jobs[1].dump(),
              R"({"id":")" + first +
                  R"(","name":"first","schedule":"0 */5 * * * *","source":"/in/a",)"
                  R"("destination":"/out/a","protocol":"local","enabled":true,"created_at":")" +
                  created_at +
                  R"(","last_run_at":null,"next_run_at":null,"server_job_id":null,"max_retries":3,)"
                  R"("retry_backoff_ms":1000,"encryption_enabled":false,"max_bandwidth_mbps":0,"hooks":null,)"
                  R"("exclude_patterns":null,"host":null,"port":null,"username":null,"password":null,)"
                  R"("private_key_path":null,"compression":"","compression_level":null})");
    EXPECT_EQ(logs.messages(kCommands), std::vector<std::string>{"Listing scheduled jobs"});

    logs.clear();
    EXPECT_EQ(call("delete_job", {{"id", first}}), ok("null"));
    // The second delete finds nothing to remove and still answers null, logging the same line.
    EXPECT_EQ(call("delete_job", {{"id", first}}), ok("null"));  // already gone
    EXPECT_EQ(logs.messages(kCommands), (std::vector<std::string>{"Deleting scheduled job: " + first,
                                                                  "Deleting scheduled job: " + first}));
    const auto left = json::parse(call("list_jobs").text);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0]["id"], second);
}

// Toggling writes the flag exactly as sent, and toggling an unknown id is no error.
TEST_F(JobCommandsTest, ToggleSwitchesTheStoredFlag) {
    const std::string id = create("n", "/in", "/out");
    testing::LogCapture logs;
    EXPECT_EQ(call("toggle_job", {{"id", id}, {"enabled", false}}), ok("null"));
    EXPECT_EQ(json::parse(call("list_jobs").text)[0]["enabled"], false);
    EXPECT_EQ(call("toggle_job", {{"id", id}, {"enabled", true}}), ok("null"));
    EXPECT_EQ(json::parse(call("list_jobs").text)[0]["enabled"], true);
    logs.clear();
    // No row matches, yet the answer is null and both log lines read as if the job had been
    // toggled.
    EXPECT_EQ(call("toggle_job", {{"id", "no-such-job"}, {"enabled", false}}), ok("null"));
    EXPECT_EQ(logs.messages(kCommands),
              (std::vector<std::string>{"Toggling scheduled job no-such-job: enabled=false",
                                        "Job no-such-job toggled to enabled=false"}));

    // The trigger aborts every update on jobs with its own message, so the toggle's write fails.
    run_sql("CREATE TRIGGER refuse BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'jobs are frozen'); END");
    logs.clear();
    // The SQLite message is appended to "Failed to toggle job: ", and the same text is logged at
    // ERROR.
    EXPECT_EQ(call("toggle_job", {{"id", id}, {"enabled", false}}),
              error("Failed to toggle job: jobs are frozen"));
    EXPECT_EQ(logs.messages(kCommands, "ERROR"),
              std::vector<std::string>{"Failed to toggle job: jobs are frozen"});
}

// A run started from the page copies at once, records one run row and leaves the job's run times
// unset.
TEST_F(JobCommandsTest, RunJobNowCopiesRecordsTheRunAndLeavesTheRunTimes) {
    // A type that does not shrink is sent as it is.
    const fs::path source = testing::write_random_file(sandbox.path("in/photo.jpg"), 300000);
    fs::create_directories(sandbox.path("out"));
    const std::string id = create("copy", source.string(), sandbox.path("out/photo.jpg").string());
    // A disabled job still runs when asked directly.
    ASSERT_EQ(call("toggle_job", {{"id", id}, {"enabled", false}}), ok("null"));  // runs all the same

    testing::LogCapture logs;
    const Answer answer = call("run_job_now", {{"id", id}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const std::string run_id = json::parse(answer.text).get<std::string>();
    EXPECT_TRUE(platform::Uuid::parse(run_id).has_value());
    // The copy is byte for byte the source.
    EXPECT_EQ(testing::sha256_file(sandbox.path("out/photo.jpg")), testing::sha256_file(source));
    EXPECT_EQ(logs.messages(kCommands), std::vector<std::string>{"Running scheduled job immediately: " + id});
    // One row: this run's id, the job's id, "success" and no error message.
    EXPECT_EQ(runs(), (std::vector<testing::SqlRow>{{run_id, id, "success", "NULL"}}));

    // The transfer went through the queue, under the job's id, and is held there completed.
    EXPECT_EQ(state->queue.transfer_stats().completed, 1U);
    const auto jobs = json::parse(call("list_jobs").text);
    // A run started from the page sets neither last_run_at nor next_run_at.
    EXPECT_TRUE(jobs[0]["last_run_at"].is_null());
    EXPECT_TRUE(jobs[0]["next_run_at"].is_null());

    const Answer history = call("get_job_history", {{"id", id}});
    ASSERT_TRUE(history.ok) << history.text;
    const auto listed = nlohmann::ordered_json::parse(history.text);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0]["id"], run_id);
    EXPECT_EQ(listed[0]["status"], "success");
    EXPECT_TRUE(platform::parse_rfc3339(listed[0]["started_at"].get<std::string>()).has_value());
    // Both times parse as RFC 3339, with the start no later than the end.
    EXPECT_LE(*platform::parse_rfc3339(listed[0]["started_at"].get<std::string>()),
              *platform::parse_rfc3339(listed[0]["completed_at"].get<std::string>()));
    EXPECT_TRUE(listed[0]["error_message"].is_null());
}

// A compressible source is packed before the copy: the file is found unpacked under out/report/,
// with no zip left beside the source.
TEST_F(JobCommandsTest, RunJobNowPacksAStoredJobsSourceLikeTheCronScheduler) {
    std::string text;
    // Two thousand copies of the same two lines make a file that shrinks well.
    for (int i = 0; i < 2000; ++i) text += "date,amount,comment\n2025-01-01,42,the same line again\n";
    const fs::path source = sandbox.write_file("in/report.csv", text);
    fs::create_directories(sandbox.path("out"));
    const std::string id = create("packed", source.string(), sandbox.path("out/report.csv").string());
    testing::LogCapture logs;
    const Answer answer = call("run_job_now", {{"id", id}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(logs.contains("Compressing source file '" + source.string() + "' before transfer"));
    // The output is found at out/report/report.csv, not at the destination as written, with the
    // text unchanged.
    EXPECT_EQ(testing::read_file(sandbox.path("out/report/report.csv")), text);
    EXPECT_FALSE(fs::exists(sandbox.path("in/report.zip")));
}

// A run that fails still records its row, marked failed, carrying the executor's text.
TEST_F(JobCommandsTest, AFailedRunIsRecordedWithTheExecutorsText) {
    const std::string id =
        create("missing", sandbox.path("in/nothing.bin").string(), sandbox.path("out.bin").string());
    const Answer answer = call("run_job_now", {{"id", id}});
    ASSERT_FALSE(answer.ok);
    // The source was never written, so the executor reports it missing.
    EXPECT_TRUE(answer.text.starts_with("Transfer failed: Source file not found")) << answer.text;
    const auto rows = runs();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0][1], id);
    EXPECT_EQ(rows[0][2], "failed");
    // The stored error_message is exactly the text the page was answered with.
    EXPECT_EQ(rows[0][3], answer.text);
    const auto history = json::parse(call("get_job_history", {{"id", id}}).text);
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0]["error_message"], answer.text);
}

// An unknown id is refused before anything runs: no run row and nothing queued, and its history is
// empty.
TEST_F(JobCommandsTest, RunJobNowOfAnUnknownJobRunsNothing) {
    EXPECT_EQ(call("run_job_now", {{"id", "ghost"}}), error("Job ghost not found"));
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(call("get_job_history", {{"id", "ghost"}}), ok("[]"));
    EXPECT_EQ(state->queue.transfer_stats().total, 0U);
}

TEST_F(JobCommandsTest, ListJobsIsAnsweredWhileARunIsStillCopying) {
    // 3 MiB paced at the job's limit of 1 MB a second: the copy takes two to three seconds.
    const fs::path src = sandbox.path("in/stream.jpg");
    fs::create_directories(src.parent_path());
    fs::create_directories(sandbox.path("out"));
    {
        std::ofstream out(src, std::ios::binary);
        const std::string block(3 * 1024 * 1024, 'x');
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::string id = create("stream", src.string(), sandbox.path("out/stream.jpg").string());
    set_paced(id);

    auto run = start("run_job_now", json{{"id", id}}.dump());
    ASSERT_NE(run, nullptr);
    // Waiting until the queue shows the transfer running makes sure the calls below overlap the
    // copy.
    ASSERT_TRUE(testing::wait_until([&] { return state->queue.transfer_stats().running == 1; }));

    const Answer listed = call("list_jobs");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(json::parse(listed.text)[0]["id"], id);
    EXPECT_EQ(call("get_transfer_stats").ok, true);
    // Still open after both calls, so they were answered while the copy was going.
    EXPECT_FALSE(run->answered()) << "the run is still copying";

    const auto answer = run->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->text;
    ASSERT_EQ(runs().size(), 1U);
    EXPECT_EQ(runs()[0][2], "success");
    // The whole 3 MiB arrived.
    EXPECT_EQ(fs::file_size(sandbox.path("out/stream.jpg")), 3U * 1024U * 1024U);
}

// Seventeen runs started together all copy at the same time, and a short call is still answered
// meanwhile.
TEST_F(JobCommandsTest, SimultaneousRunNowCallsNeverWaitForEachOther) {
    // Seventeen paced jobs (of a kind that is not compressed), more than any pool of threads a limit would
    // give them: 6 MiB at the job's limit of 1 MB a second, so every copy takes about six seconds.
    constexpr int kRuns = 17;
    const fs::path src = sandbox.path("in/paced.jpg");
    fs::create_directories(src.parent_path());
    fs::create_directories(sandbox.path("out"));
    {
        std::ofstream out(src, std::ios::binary);
        // 6 MiB at 1 MB a second: 6,291,456 bytes take about six seconds per copy.
        const std::string block(6 * 1024 * 1024, 'x');
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::vector<std::string> ids;
    for (int i = 0; i < kRuns; ++i) {
        const std::string name = "paced-" + std::to_string(i);
        ids.push_back(create(name, src.string(), sandbox.path("out/" + name + ".jpg").string()));
        // Each job is paced, so every copy stays running long enough to be counted together.
        set_paced(ids.back());
    }
    std::vector<std::shared_ptr<PendingCall>> calls;
    // All runs are started before any answer is awaited.
    for (const auto& id : ids) calls.push_back(start("run_job_now", json{{"id", id}}.dump()));
    // All seventeen copy at once: none waits for a thread that another run holds.
    EXPECT_TRUE(testing::wait_until([&] { return state->queue.transfer_stats().running == kRuns; }))
        << state->queue.transfer_stats().running << " running";
    // And a quick call is answered meanwhile.
    EXPECT_TRUE(call("list_jobs").ok);
    for (auto& c : calls) {
        const auto answer = c->wait();
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok) << answer->text;
    }
    // One run row per job, each written once its run finished.
    EXPECT_EQ(runs().size(), static_cast<std::size_t>(kRuns));
}

// Every job command that reaches the database reports that its connection could not be opened.
TEST_F(JobCommandsTest, EveryJobCommandReportsADatabaseThatCannotBeOpened) {
    // The app's data folder is one that cannot be created, so opening the database fails first.
    app = unopenable_app(sandbox);
    const std::vector<std::pair<const char*, json>> cases = {
        {"list_jobs", json::object()},
        {"create_job",
         {{"name", "n"}, {"schedule", "s"}, {"source", "/a"}, {"destination", "/b"}, {"protocol", "local"}}},
        {"delete_job", {{"id", "j"}}},
        {"toggle_job", {{"id", "j"}, {"enabled", true}}},
        {"run_job_now", {{"id", "j"}}},
        {"get_job_history", {{"id", "j"}}},
    };
    for (const auto& [command, args] : cases) {
        const Answer answer = call(command, args);
        EXPECT_FALSE(answer.ok) << command;
        // Only the start is pinned; the rest of the text names the folder and the system's error.
        EXPECT_TRUE(answer.text.starts_with(
            "Failed to get database connection: Failed to create database directory: "))
            << command << ": " << answer.text;
    }
    // Even run_job_now queued nothing, since it failed before finding its job.
    EXPECT_EQ(state->queue.transfer_stats().total, 0U);
}

}  // namespace
}  // namespace kestrin::ui::ipc_test
