// Jobs and job runs in a real agent.db: what is written, how rows read back,
// which column values fail a row and which only drop a field.
#include "jobs/persistence.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/sql_rows.hpp"
#include "fixtures/sandbox.hpp"

namespace {

using kestrin::core::JobHooks;
using kestrin::jobs::Job;
using kestrin::jobs::JobRun;
using kestrin::jobs::JobRunStatus;
using kestrin::testing::sql_column;
using kestrin::testing::sql_exec;
using kestrin::testing::sql_rows;
using kestrin::testing::SqlRow;
namespace persistence = kestrin::jobs::persistence;

// Sets every Job field, including ones insert_job does not store, so the next test can show
// exactly which fields survive a round trip.
Job full_job(std::string id, std::string created_at) {
    Job job;
    job.id = std::move(id);
    job.name = "nightly backup";
    job.schedule = "0 0 2 * * *";
    job.source = "/data/in/report.csv";
    job.destination = "/backup/report.csv";
    job.protocol = "sftp";
    job.enabled = true;
    job.created_at = std::move(created_at);
    job.last_run_at = "2025-01-31T08:15:02.123+00:00";
    job.next_run_at = "2025-02-01T02:00:00+00:00";
    job.server_job_id = "srv-17";
    job.max_retries = 7;
    job.retry_backoff_ms = 5000;
    job.encryption_enabled = true;
    job.max_bandwidth_mbps = 10;
    job.hooks = JobHooks{"echo pre", "echo post", std::nullopt};
    // The third pattern contains quotes, so the stored JSON must escape them (checked at 390).
    job.exclude_patterns = std::vector<std::string>{"*.tmp", "logs/", "a \"quoted\" name"};
    job.host = "sftp.example.test";
    job.port = 2222;
    job.username = "agent";
    job.password = "secret";
    job.private_key_path = "/home/agent/.ssh/id_ed25519";
    job.compression = "zip";
    job.compression_level = 9;
    return job;
}

// Fills only the fields every case needs. The name comes from the id, so several jobs never share
// a name; exclude_patterns and hooks keep their defaults and are stored as NULL.
Job minimal_job(std::string id, std::string created_at) {
    Job job;
    job.id = std::move(id);
    job.name = "n-" + job.id;
    job.schedule = "* * * * *";
    job.source = "/a";
    job.destination = "/b";
    job.protocol = "local";
    job.created_at = std::move(created_at);
    return job;
}

// completed_at and error_message keep their defaults, which are stored as NULL (checked at 559).
JobRun run_of(std::string id, std::string job_id, JobRunStatus status, std::string started_at) {
    JobRun run;
    run.id = std::move(id);
    run.job_id = std::move(job_id);
    run.status = status;
    run.started_at = std::move(started_at);
    return run;
}

// Keeps list order, so comparing ids checks how list_jobs sorts.
std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
}

class JobPersistenceTest : public kestrin::testing::SandboxTest {
  protected:
    // Each test opens its own agent.db inside the sandbox. ASSERT inside SetUp stops the test
    // before any test body runs on a failed connection.
    void SetUp() override {
        auto conn = kestrin::db::open_connection(sandbox.path("agent.db"));
        ASSERT_TRUE(conn.has_value()) << conn.error();
        conn_ = std::move(*conn);
    }
    // The persistence functions take the raw sqlite3 handle; conn_ keeps owning it for the test's
    // lifetime.
    sqlite3* db() { return conn_.get(); }

    kestrin::db::Connection conn_;
};

// Only the columns a job is created with are written: the retry, bandwidth,
// hook and connection columns keep their defaults, and the password and
// compression settings have no column at all.
TEST_F(JobPersistenceTest, InsertedJobReadsBackWithTheColumnDefaults) {
    // The retry, bandwidth, hook and connection values set here (7, 5000, 10, hooks, host and so
    // on) are the ones that must not reach the table.
    const Job written = full_job("job-1", "2025-01-30T10:00:00+00:00");
    ASSERT_TRUE(persistence::insert_job(db(), written).has_value());

    // Booleans are stored as 1, and exclusions as a JSON array with escaped quotes. The retry,
    // backoff and bandwidth columns hold 3, 1000 and 0 instead of the values set at 328–331; the
    // other listed columns are NULL.
    EXPECT_EQ(sql_rows(db(),
                       "SELECT enabled, encryption_enabled, exclude_patterns, max_retries, retry_backoff_ms, "
                       "max_bandwidth_mbps, hooks, host, port, username, private_key_path FROM jobs"),
              (std::vector<SqlRow>{{"1", "1", R"(["*.tmp","logs/","a \"quoted\" name"])", "3", "1000", "0",
                                    "NULL", "NULL", "NULL", "NULL", "NULL"}}));

    // The expected job is derived from written by resetting exactly the fields that have no stored
    // value, so any newly persisted field breaks this comparison.
    Job expected = written;
    expected.max_retries = 3;
    expected.retry_backoff_ms = 1000;
    expected.max_bandwidth_mbps = 0;
    expected.hooks.reset();
    expected.host.reset();
    expected.port.reset();
    expected.username.reset();
    expected.password.reset();
    expected.private_key_path.reset();
    expected.compression.clear();
    expected.compression_level.reset();

    // get_job nests two results: the outer one carries SQLite errors, and the inner optional is
    // empty when no row has that id.
    auto read = persistence::get_job(db(), "job-1");
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, expected);

    auto listed = persistence::list_jobs(db());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // list_jobs must build the same Job as get_job from the same row.
    EXPECT_EQ(*listed, std::vector<Job>{expected});
}

TEST_F(JobPersistenceTest, DuplicateIdFailsWithTheUniqueConstraint) {
    ASSERT_TRUE(persistence::insert_job(db(), minimal_job("dup", "2025-01-01T00:00:00+00:00")).has_value());
    auto again = persistence::insert_job(db(), minimal_job("dup", "2025-01-02T00:00:00+00:00"));
    ASSERT_FALSE(again.has_value());
    // The SQLite constraint message is passed through after the "Failed to save job: " prefix.
    EXPECT_EQ(again.error(), "Failed to save job: UNIQUE constraint failed: jobs.id");
}

TEST_F(JobPersistenceTest, EmptyExclusionListDiffersFromNone) {
    Job with_empty = minimal_job("empty", "2025-01-01T00:00:00+00:00");
    with_empty.exclude_patterns = std::vector<std::string>{};
    Job without = minimal_job("none", "2025-01-02T00:00:00+00:00");
    ASSERT_TRUE(persistence::insert_job(db(), with_empty).has_value());
    ASSERT_TRUE(persistence::insert_job(db(), without).has_value());
    EXPECT_EQ(sql_rows(db(), "SELECT id, exclude_patterns FROM jobs ORDER BY id"),
              (std::vector<SqlRow>{{"empty", "[]"}, {"none", "NULL"}}));
    EXPECT_EQ(persistence::get_job(db(), "empty")->value().exclude_patterns, std::vector<std::string>{});
    EXPECT_EQ(persistence::get_job(db(), "none")->value().exclude_patterns, std::nullopt);
}

// Values a tolerant column may hold that are not of the field's kind: the row
// still reads, only that field is absent.
TEST_F(JobPersistenceTest, TolerantColumnsDropOnlyTheirField) {
    // Each case starts from one fresh row and then uses a raw UPDATE to store values insert_job
    // would never write. Both readers must drop only the affected field, and they must agree.
    // Exclusions must be a JSON array of strings only. Hooks must be a JSON object whose known
    // keys hold strings or null; unknown keys are ignored, and a null value gives empty hooks
    // rather than none. Ports outside the 16-bit unsigned range or stored as text are dropped, as
    // is text stored as a blob or as invalid UTF-8.
    struct Case {
        std::string assignment;
        std::function<void(const Job&)> check;
    } cases[] = {
        {"exclude_patterns = 'not json'", [](const Job& j) { EXPECT_EQ(j.exclude_patterns, std::nullopt); }},
        {"exclude_patterns = '[1, 2]'", [](const Job& j) { EXPECT_EQ(j.exclude_patterns, std::nullopt); }},
        {"exclude_patterns = '[\"a\", 1]'",
         [](const Job& j) { EXPECT_EQ(j.exclude_patterns, std::nullopt); }},
        {"exclude_patterns = '{\"a\": \"b\"}'",
         [](const Job& j) { EXPECT_EQ(j.exclude_patterns, std::nullopt); }},
        {"exclude_patterns = 12", [](const Job& j) { EXPECT_EQ(j.exclude_patterns, std::nullopt); }},
        {"exclude_patterns = '[\"*.tmp\", \"b\"]'",
         [](const Job& j) {
             EXPECT_EQ(j.exclude_patterns, (std::vector<std::string>{"*.tmp", "b"}));
         }},
        {"hooks = '{\"pre_transfer\": \"echo hi\"'", [](const Job& j) { EXPECT_EQ(j.hooks, std::nullopt); }},
        {"hooks = '{\"pre_transfer\": 5}'", [](const Job& j) { EXPECT_EQ(j.hooks, std::nullopt); }},
        {"hooks = 42", [](const Job& j) { EXPECT_EQ(j.hooks, std::nullopt); }},
        // Nested a million levels deep: refused before a tree is built.
        {"exclude_patterns = '" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "'",
         [](const Job& j) { EXPECT_EQ(j.exclude_patterns, std::nullopt); }},
        {"hooks = '{\"pre_transfer\": " + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}'",
         [](const Job& j) { EXPECT_EQ(j.hooks, std::nullopt); }},
        {"hooks = '{\"pre_transfer\": \"echo hi\"}'",
         [](const Job& j) {
             EXPECT_EQ(j.hooks, (JobHooks{"echo hi", std::nullopt, std::nullopt}));
         }},
        {"hooks = '{\"pre_transfer\": null, \"other\": 1}'",
         [](const Job& j) { EXPECT_EQ(j.hooks, JobHooks{}); }},
        {"port = 70000", [](const Job& j) { EXPECT_EQ(j.port, std::nullopt); }},
        {"port = -1", [](const Job& j) { EXPECT_EQ(j.port, std::nullopt); }},
        {"port = 'twenty-two'", [](const Job& j) { EXPECT_EQ(j.port, std::nullopt); }},
        {"port = 22", [](const Job& j) { EXPECT_EQ(j.port, std::optional<std::uint16_t>(22)); }},
        {"host = x'68'", [](const Job& j) { EXPECT_EQ(j.host, std::nullopt); }},
        {"host = 'h.example'",
         [](const Job& j) { EXPECT_EQ(j.host, std::optional<std::string>("h.example")); }},
        {"username = CAST(x'C328' AS TEXT)", [](const Job& j) { EXPECT_EQ(j.username, std::nullopt); }},
        {"server_job_id = x'41'", [](const Job& j) { EXPECT_EQ(j.server_job_id, std::nullopt); }},
        {"private_key_path = x'00'", [](const Job& j) { EXPECT_EQ(j.private_key_path, std::nullopt); }},
    };
    for (const auto& c : cases) {
        // The trace is cut to 80 characters because each deep-nesting assignment is about two
        // million characters long.
        SCOPED_TRACE(c.assignment.substr(0, 80));
        sql_exec(db(), "DELETE FROM jobs");
        ASSERT_TRUE(persistence::insert_job(db(), minimal_job("j", "2025-01-01T00:00:00+00:00")).has_value());
        sql_exec(db(), "UPDATE jobs SET " + c.assignment);
        auto read = persistence::get_job(db(), "j");
        ASSERT_TRUE(read.has_value() && read->has_value());
        c.check(**read);
        auto listed = persistence::list_jobs(db());
        ASSERT_TRUE(listed.has_value()) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front(), **read);
    }
}

// A required column with a bad value fails the whole list and hides that job
// from get_job; the first bad column in column order is the one reported.
TEST_F(JobPersistenceTest, BadRequiredColumnFailsTheListAndHidesTheJob) {
    // Each case stores one good and one bad row. The bad value fails list_jobs with "Failed to
    // collect jobs: " plus the reader's message naming the column index and name. get_job returns
    // no job for the bad id rather than an error, and the good row still reads. The indexes give
    // the read order: name 1, source 3, enabled 6, last_run_at 8, max_retries 10, retry_backoff_ms
    // 11, max_bandwidth_mbps 13. In the last case both columns are bad, and enabled (6) is
    // reported ahead of max_retries (10).
    struct Case {
        std::string assignment;
        std::string error;
    } cases[] = {
        {"enabled = 'yes'", "Invalid column type Text at index: 6, name: enabled"},
        {"enabled = 4294967296", "Integer 4294967296 out of range at index: 6, name: enabled"},
        {"max_retries = 4294967296", "Integer 4294967296 out of range at index: 10, name: max_retries"},
        {"max_bandwidth_mbps = -1", "Integer -1 out of range at index: 13, name: max_bandwidth_mbps"},
        {"retry_backoff_ms = 1.5", "Invalid column type Real at index: 11, name: retry_backoff_ms"},
        {"name = x'41'", "Invalid column type Blob at index: 1, name: name"},
        {"source = CAST(x'C328' AS TEXT)", "Invalid UTF-8 text at index: 3, name: source"},
        {"last_run_at = x'00'", "Invalid column type Blob at index: 8, name: last_run_at"},
        {"max_retries = 'x', enabled = 'y'", "Invalid column type Text at index: 6, name: enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        sql_exec(db(), "DELETE FROM jobs");
        ASSERT_TRUE(
            persistence::insert_job(db(), minimal_job("good", "2025-01-01T00:00:00+00:00")).has_value());
        ASSERT_TRUE(
            persistence::insert_job(db(), minimal_job("bad", "2025-01-02T00:00:00+00:00")).has_value());
        // Only the "bad" row changes, so any failure comes from that row alone.
        sql_exec(db(), "UPDATE jobs SET " + c.assignment + " WHERE id = 'bad'");

        auto listed = persistence::list_jobs(db());
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error(), "Failed to collect jobs: " + c.error);
        auto bad = persistence::get_job(db(), "bad");
        ASSERT_TRUE(bad.has_value());
        EXPECT_EQ(*bad, std::nullopt);
        EXPECT_TRUE(persistence::get_job(db(), "good")->has_value());
    }
}

TEST_F(JobPersistenceTest, ListsNewestFirstAndFindsNothingForUnknownIds) {
    // An empty table gives an empty list, not an error.
    auto empty = persistence::list_jobs(db());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // Jobs are inserted out of order. "new" has fractional seconds, and it still sorts first when
    // the list is ordered newest created first.
    for (const auto& [id, created] :
         {std::pair{"mid", "2025-01-02T00:00:00+00:00"}, std::pair{"old", "2025-01-01T00:00:00+00:00"},
          std::pair{"new", "2025-01-03T00:00:00.5+00:00"}}) {
        ASSERT_TRUE(persistence::insert_job(db(), minimal_job(id, created)).has_value());
    }
    EXPECT_EQ(ids_of(persistence::list_jobs(db()).value()), (std::vector<std::string>{"new", "mid", "old"}));

    // An unknown id is a successful lookup holding nullopt.
    auto unknown = persistence::get_job(db(), "nope");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(*unknown, std::nullopt);
}

TEST_F(JobPersistenceTest, RunsRoundTripNewestFirstPerJob) {
    ASSERT_TRUE(persistence::insert_job(db(), minimal_job("a", "2025-01-01T00:00:00+00:00")).has_value());
    ASSERT_TRUE(persistence::insert_job(db(), minimal_job("b", "2025-01-01T00:00:00+00:00")).has_value());
    JobRun failed = run_of("r1", "a", JobRunStatus::failed, "2025-01-01T01:00:00+00:00");
    failed.completed_at = "2025-01-01T01:00:05+00:00";
    failed.error_message = "Transfer failed: Source file not found: /a";
    JobRun success = run_of("r2", "a", JobRunStatus::success, "2025-01-01T02:00:00+00:00");
    for (const auto& run :
         {failed, success, run_of("r3", "b", JobRunStatus::success, "2025-01-01T03:00:00+00:00")}) {
        // r1 is stored with its completion time and error; r2 and r3 leave those columns NULL.
        ASSERT_TRUE(persistence::insert_job_run(db(), run).has_value());
    }
    EXPECT_EQ(
        sql_rows(db(), "SELECT id, status, completed_at, error_message FROM job_runs ORDER BY id"),
        (std::vector<SqlRow>{{"r1", "failed", "2025-01-01T01:00:05+00:00", failed.error_message.value()},
                             {"r2", "success", "NULL", "NULL"},
                             {"r3", "success", "NULL", "NULL"}}));

    auto runs = persistence::get_job_runs(db(), "a");
    ASSERT_TRUE(runs.has_value()) << runs.error();
    // Only job a's runs are returned, newest start first, so r2 comes before r1. Job b's r3 is
    // excluded.
    EXPECT_EQ(*runs, (std::vector<JobRun>{success, failed}));
    // A job with no runs gives an empty list, not an error.
    EXPECT_TRUE(persistence::get_job_runs(db(), "unknown").value().empty());
}

TEST_F(JobPersistenceTest, RunStatusOtherThanExactlySuccessReadsAsFailed) {
    ASSERT_TRUE(persistence::insert_job(db(), minimal_job("a", "2025-01-01T00:00:00+00:00")).has_value());
    sql_exec(db(),
             "INSERT INTO job_runs (id, job_id, status, started_at) VALUES "
             "('r1', 'a', 'SUCCESS', '2025-01-01T01:00:00+00:00'), ('r2', 'a', 'success', "
             "'2025-01-01T02:00:00+00:00'),"
             "('r3', 'a', '', '2025-01-01T03:00:00+00:00')");
    // Runs come back newest first, r3, r2, r1. Only r2's exact lowercase "success" reads as
    // success; "SUCCESS" (r1) and the empty string (r3) both read as failed.
    auto runs = persistence::get_job_runs(db(), "a");
    ASSERT_TRUE(runs.has_value()) << runs.error();
    ASSERT_EQ(runs->size(), 3u);
    EXPECT_EQ((*runs)[0].status, JobRunStatus::failed);
    EXPECT_EQ((*runs)[1].status, JobRunStatus::success);
    EXPECT_EQ((*runs)[2].status, JobRunStatus::failed);

    // A blob in started_at fails the whole collection. In this query started_at is column index 3.
    sql_exec(db(), "UPDATE job_runs SET started_at = x'00' WHERE id = 'r2'");
    EXPECT_EQ(persistence::get_job_runs(db(), "a").error(),
              "Failed to collect job runs: Invalid column type Blob at index: 3, name: started_at");
}

TEST_F(JobPersistenceTest, RunOfAnUnknownJobFailsOnTheForeignKey) {
    // The run's job_id must name an existing job, so inserting a run for "ghost" is refused by the
    // foreign key.
    auto result = persistence::insert_job_run(db(), run_of("r", "ghost", JobRunStatus::success, "t"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to save job run: FOREIGN KEY constraint failed");
}

TEST_F(JobPersistenceTest, DeletingAJobDeletesItsRuns) {
    ASSERT_TRUE(persistence::insert_job(db(), minimal_job("a", "2025-01-01T00:00:00+00:00")).has_value());
    ASSERT_TRUE(
        persistence::insert_job_run(db(), run_of("r1", "a", JobRunStatus::success, "t1")).has_value());
    ASSERT_TRUE(persistence::insert_job_run(db(), run_of("r2", "a", JobRunStatus::failed, "t2")).has_value());
    // Deleting the job also removes both of its runs; the raw query at 603 confirms the table is
    // empty.
    ASSERT_TRUE(persistence::delete_job(db(), "a").has_value());
    EXPECT_TRUE(persistence::get_job_runs(db(), "a").value().empty());
    EXPECT_TRUE(sql_column(db(), "SELECT id FROM job_runs").empty());
    // Deleting an id that is already gone still succeeds.
    EXPECT_TRUE(persistence::delete_job(db(), "a").has_value());
}

TEST_F(JobPersistenceTest, RunTimesAreStoredAndAnAbsentOneBecomesNull) {
    ASSERT_TRUE(persistence::insert_job(db(), minimal_job("a", "2025-01-01T00:00:00+00:00")).has_value());
    // enabled is read together with the times so that the disable variant's effect shows in the
    // same row.
    const auto times = [&] { return sql_rows(db(), "SELECT enabled, last_run_at, next_run_at FROM jobs"); };

    ASSERT_TRUE(persistence::update_job_timestamps(db(), "a", "2025-01-01T00:01:00+00:00",
                                                   "2025-01-01T00:02:00+00:00")
                    .has_value());
    EXPECT_EQ(times(),
              (std::vector<SqlRow>{{"1", "2025-01-01T00:01:00+00:00", "2025-01-01T00:02:00+00:00"}}));

    ASSERT_TRUE(
        persistence::update_job_timestamps(db(), "a", "2025-01-01T00:02:00+00:00", std::nullopt).has_value());
    EXPECT_EQ(times(), (std::vector<SqlRow>{{"1", "2025-01-01T00:02:00+00:00", "NULL"}}));
    EXPECT_EQ(persistence::get_job(db(), "a")->value().next_run_at, std::nullopt);

    // This variant writes the times and also sets enabled to 0.
    ASSERT_TRUE(
        persistence::update_job_timestamps_and_disable(db(), "a", "2025-01-01T00:03:00+00:00", std::nullopt)
            .has_value());
    EXPECT_EQ(times(), (std::vector<SqlRow>{{"0", "2025-01-01T00:03:00+00:00", "NULL"}}));

    // Updating an unknown id succeeds even though no row changes.
    EXPECT_TRUE(persistence::update_job_timestamps(db(), "nope", std::nullopt, std::nullopt).has_value());
}

TEST_F(JobPersistenceTest, SqliteFailuresCarryTheirOperationsPrefix) {
    // With both tables dropped, every call fails. Reads fail while preparing and report "Failed to
    // prepare query: "; each write carries its own operation prefix, and both timestamp updates
    // share one.
    sql_exec(db(), "DROP TABLE job_runs; DROP TABLE jobs");
    EXPECT_EQ(persistence::list_jobs(db()).error(), "Failed to prepare query: no such table: jobs");
    EXPECT_EQ(persistence::get_job(db(), "a").error(), "Failed to prepare query: no such table: jobs");
    EXPECT_EQ(persistence::insert_job(db(), minimal_job("a", "t")).error(),
              "Failed to save job: no such table: jobs");
    EXPECT_EQ(persistence::delete_job(db(), "a").error(), "Failed to delete job: no such table: jobs");
    EXPECT_EQ(persistence::update_job_timestamps(db(), "a", std::nullopt, std::nullopt).error(),
              "Failed to update job timestamps: no such table: jobs");
    EXPECT_EQ(persistence::update_job_timestamps_and_disable(db(), "a", std::nullopt, std::nullopt).error(),
              "Failed to update job timestamps: no such table: jobs");
    EXPECT_EQ(persistence::insert_job_run(db(), run_of("r", "a", JobRunStatus::success, "t")).error(),
              "Failed to save job run: no such table: job_runs");
    EXPECT_EQ(persistence::get_job_runs(db(), "a").error(),
              "Failed to prepare query: no such table: job_runs");
}

}  // namespace
