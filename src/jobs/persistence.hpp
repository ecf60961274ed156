#pragma once
// Jobs in the `jobs` table and their runs in `job_runs`. Every operation runs
// one statement on the caller's connection in autocommit mode, logs nothing and
// returns its error as text ("{}" in an error text is SQLite's message).
#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job.hpp"

namespace kestrin::jobs::persistence {

// Stores a new job. Only the columns a job is created with are written; the
// others take their defaults (max_retries 3, retry_backoff_ms 1000,
// max_bandwidth_mbps 0, no hooks and no connection fields). A password and the
// compression settings are never stored. Error: "Failed to save job: {}".
[[nodiscard]] std::expected<void, std::string> insert_job(sqlite3* conn, const Job& job);

// Stores a new job that a trigger made, with everything it carries but its run
// times (none yet), its password and its compression settings. The error is
// SQLite's message as it stands.
[[nodiscard]] std::expected<void, std::string> insert_triggered_job(sqlite3* conn, const Job& job);

// Switches a stored job on or off; an unknown id is no error. The error is
// SQLite's message as it stands.
[[nodiscard]] std::expected<void, std::string> set_job_enabled(sqlite3* conn, std::string_view id,
                                                               bool enabled);

// Every stored job, newest `created_at` first. One unreadable row fails the
// whole list. Errors: "Failed to prepare query: {}", "Failed to query jobs: {}",
// "Failed to collect jobs: {}".
[[nodiscard]] std::expected<std::vector<Job>, std::string> list_jobs(sqlite3* conn);

// The job with that id; none when it is not stored or its row cannot be read.
// Error: "Failed to prepare query: {}".
[[nodiscard]] std::expected<std::optional<Job>, std::string> get_job(sqlite3* conn, std::string_view id);

// Removes a job and, through the foreign key, its runs; an unknown id is no
// error. Error: "Failed to delete job: {}".
[[nodiscard]] std::expected<void, std::string> delete_job(sqlite3* conn, std::string_view id);

// Stores the run times of a scheduled run; an absent time is stored as NULL
// (a NULL next_run_at makes the job due at once). An unknown id is no error.
// Error: "Failed to update job timestamps: {}".
[[nodiscard]] std::expected<void, std::string> update_job_timestamps(
    sqlite3* conn, std::string_view id, const std::optional<std::string>& last_run_at,
    const std::optional<std::string>& next_run_at);

// The same, and switches the job off in the same statement: for a job whose
// schedule has no time after its last run. Error: "Failed to update job timestamps: {}".
[[nodiscard]] std::expected<void, std::string> update_job_timestamps_and_disable(
    sqlite3* conn, std::string_view id, const std::optional<std::string>& last_run_at,
    const std::optional<std::string>& next_run_at);

// Claims a one-shot job for one run: marks its run in flight (`run_claimed_at`), only while it is
// switched on and no run of it is in flight. True when this call claimed it; false when it was
// off or claimed already. Error: "Failed to update job timestamps: {}".
[[nodiscard]] std::expected<bool, std::string> claim_one_shot_job(sqlite3* conn, std::string_view id,
                                                                  std::string_view claimed_at);

// A claimed one-shot job whose run has ended for good (sent, or failed for good): its start stored
// as `last_run_at`, no next run, switched off, no run in flight, in one statement.
// Error: "Failed to update job timestamps: {}".
[[nodiscard]] std::expected<void, std::string> finish_one_shot_job(sqlite3* conn, std::string_view id,
                                                                   std::string_view last_run_at);

// Gives a claimed one-shot job back (a run that may be tried again at a later pass): no run in
// flight, its run times and switch as they were. Error: "Failed to update job timestamps: {}".
[[nodiscard]] std::expected<void, std::string> release_one_shot_claim(sqlite3* conn, std::string_view id);

// A job whose claimed run never ended.
struct ClaimedJob {
    std::string id;
    std::string name;
    std::string source;
};

// Gives back every claim whose run never ended (its agent was killed): those jobs are due again.
// The jobs given back. Error: "Failed to update job timestamps: {}".
[[nodiscard]] std::expected<std::vector<ClaimedJob>, std::string> return_unfinished_claims(sqlite3* conn);

// Stores a run of a stored job. Error: "Failed to save job run: {}" (also for a
// job id that is not stored).
[[nodiscard]] std::expected<void, std::string> insert_job_run(sqlite3* conn, const JobRun& run);

// Stores many runs in one transaction (one write to disk, however many there are): each run's
// own outcome, in order, as insert_job_run gives it; a run that cannot be stored leaves the
// others stored. Error (nothing stored): "Failed to save job runs: {}" when the transaction
// could not be begun or committed.
[[nodiscard]] std::expected<std::vector<std::expected<void, std::string>>, std::string> insert_job_runs(
    sqlite3* conn, const std::vector<JobRun>& runs);

// The runs of a job, newest `started_at` first. Errors: "Failed to prepare query: {}",
// "Failed to get job history: {}", "Failed to collect job runs: {}".
[[nodiscard]] std::expected<std::vector<JobRun>, std::string> get_job_runs(sqlite3* conn,
                                                                           std::string_view job_id);

}  // namespace kestrin::jobs::persistence
