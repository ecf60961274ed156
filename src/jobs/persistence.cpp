/*
 * Maps rows of the jobs and job_runs tables to Job and JobRun values and back, running one SQLite
 * statement per operation on the caller's connection. Reads go through kJobColumns and map_job,
 * whose column indices must follow that SELECT list; multi-row reads step a prepared Statement
 * until it reports no further row. Writes bind values to numbered placeholders through
 * db::execute, and most of them prefix SQLite's error with a fixed text via with_prefix. One-shot
 * jobs use run_claimed_at as a claim: claim_one_shot_job sets it, finish_one_shot_job or
 * release_one_shot_claim clears it, and return_unfinished_claims clears any that remain.
 */
#include "jobs/persistence.hpp"

#include "core/exclusions.hpp"
#include "core/hooks.hpp"
#include "db/statement.hpp"

namespace kestrin::jobs::persistence {
namespace {

using db::RowReader;
using db::Statement;

// The order of these columns fixes the indices map_job reads, for example 14 for hooks, 20 for
// exclude_patterns and 21 for run_claimed_at, so a column added or moved here must be matched
// there. The trailing space lets callers append "FROM ..." directly.
constexpr std::string_view kJobColumns =
    "SELECT id, name, schedule, source, destination, protocol, enabled, created_at, last_run_at, "
    "next_run_at, "
    "max_retries, retry_backoff_ms, encryption_enabled, max_bandwidth_mbps, hooks, server_job_id, host, "
    "port, "
    "username, private_key_path, exclude_patterns, run_claimed_at ";

// A job without patterns yields no value rather than the JSON of an empty list.
std::optional<std::string> stored_patterns(const Job& job) {
    if (!job.exclude_patterns) return std::nullopt;
    return core::exclusion_patterns_json(*job.exclude_patterns);
}

// Builds a Job from the current row of a statement prepared with kJobColumns. Columns 0 to 13 are
// required: RowReader records their read failures, and the row is rejected only after all of them
// are tried. The JSON columns and columns 15 to 19 and 21 go through RowReader::tolerant, so a
// failed read there never rejects the row.
std::expected<Job, std::string> map_job(const Statement& row) {
    Job job;
    // The JSON columns first: whatever they hold, they never fail the row.
    if (auto text = RowReader::tolerant(row.optional_text(14))) {
        if (auto hooks = core::parse_job_hooks(*text)) job.hooks = std::move(*hooks);
    }
    if (auto text = RowReader::tolerant(row.optional_text(20)))
        job.exclude_patterns = core::parse_exclusion_patterns(*text);

    RowReader r;
    r.required(row.text(0), job.id);
    r.required(row.text(1), job.name);
    r.required(row.text(2), job.schedule);
    r.required(row.text(3), job.source);
    r.required(row.text(4), job.destination);
    r.required(row.text(5), job.protocol);
    r.required(row.flag(6), job.enabled);
    r.required(row.text(7), job.created_at);
    r.required(row.optional_text(8), job.last_run_at);
    r.required(row.optional_text(9), job.next_run_at);
    r.required(row.integer<std::int32_t>(10), job.max_retries);
    r.required(row.integer<std::int64_t>(11), job.retry_backoff_ms);
    r.required(row.flag(12), job.encryption_enabled);
    r.required(row.integer<std::uint32_t>(13), job.max_bandwidth_mbps);
    if (r.error()) return std::unexpected(*r.error());

    job.server_job_id = RowReader::tolerant(row.optional_text(15));
    job.host = RowReader::tolerant(row.optional_text(16));
    job.port = RowReader::tolerant(row.optional_integer<std::uint16_t>(17));
    job.username = RowReader::tolerant(row.optional_text(18));
    job.private_key_path = RowReader::tolerant(row.optional_text(19));
    job.run_claimed_at = RowReader::tolerant(row.optional_text(21));
    // Never stored.
    job.password.reset();
    job.compression.clear();
    job.compression_level.reset();
    return job;
}

// The status is read into a local string and converted only after every required column has been
// read, so an unreadable row never reaches job_run_status_from_text.
std::expected<JobRun, std::string> map_job_run(const Statement& row) {
    JobRun run;
    std::string status;
    RowReader r;
    r.required(row.text(2), status);
    r.required(row.text(0), run.id);
    r.required(row.text(1), run.job_id);
    r.required(row.text(3), run.started_at);
    r.required(row.optional_text(4), run.completed_at);
    r.required(row.optional_text(5), run.error_message);
    if (r.error()) return std::unexpected(*r.error());
    run.status = job_run_status_from_text(status);
    return run;
}

// Passes success through and prepends `prefix` to a failure's text, so "no such table: jobs"
// becomes "Failed to save job: no such table: jobs".
std::expected<void, std::string> with_prefix(std::expected<void, std::string> result,
                                             std::string_view prefix) {
    if (!result) return std::unexpected(std::string(prefix) + result.error());
    return {};
}

// The values are bound in the order last_run_at, next_run_at, id, so `sql` must use ?1, ?2 and ?3
// in that order, as the SQL of both callers does.
std::expected<void, std::string> store_run_times(sqlite3* conn, std::string_view sql, std::string_view id,
                                                 const std::optional<std::string>& last_run_at,
                                                 const std::optional<std::string>& next_run_at) {
    return with_prefix(db::execute(conn, sql, last_run_at, next_run_at, id),
                       "Failed to update job timestamps: ");
}

}  // namespace

std::expected<void, std::string> insert_job(sqlite3* conn, const Job& job) {
    const auto patterns = stored_patterns(job);
    return with_prefix(
        db::execute(
            conn,
            "INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, "
            "last_run_at, next_run_at, encryption_enabled, server_job_id, exclude_patterns) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
            job.id, job.name, job.schedule, job.source, job.destination, job.protocol, job.enabled,
            job.created_at, job.last_run_at, job.next_run_at, job.encryption_enabled, job.server_job_id,
            patterns),
        "Failed to save job: ");
}

// Unlike insert_job, this writes the retry, bandwidth, connection and hooks columns and returns
// SQLite's error without a prefix. Hooks are turned into JSON text only when the job has them.
std::expected<void, std::string> insert_triggered_job(sqlite3* conn, const Job& job) {
    std::optional<std::string> hooks;
    if (job.hooks) hooks = core::to_json_text(*job.hooks);
    return db::execute(
        conn,
        "INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, "
        "encryption_enabled, max_bandwidth_mbps, host, port, username, private_key_path, exclude_patterns, "
        "max_retries, retry_backoff_ms, hooks, server_job_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
        job.id, job.name, job.schedule, job.source, job.destination, job.protocol, job.enabled,
        job.created_at, job.encryption_enabled, job.max_bandwidth_mbps, job.host, job.port, job.username,
        job.private_key_path, stored_patterns(job), job.max_retries, job.retry_backoff_ms, hooks,
        job.server_job_id);
}

std::expected<void, std::string> set_job_enabled(sqlite3* conn, std::string_view id, bool enabled) {
    return db::execute(conn, "UPDATE jobs SET enabled = ?1 WHERE id = ?2", enabled, id);
}

std::expected<std::vector<Job>, std::string> list_jobs(sqlite3* conn) {
    auto stmt = Statement::prepare(conn, std::string(kJobColumns) + "FROM jobs ORDER BY created_at DESC");
    if (!stmt) return std::unexpected("Failed to prepare query: " + stmt.error());
    if (auto bound = stmt->bind(); !bound) return std::unexpected("Failed to query jobs: " + bound.error());
    std::vector<Job> jobs;
    for (;;) {
        // A step gives an error, true for a row, or false once the rows run out; one failed step
        // or one unmappable row discards the jobs collected so far.
        auto row = stmt->step();
        if (!row) return std::unexpected("Failed to collect jobs: " + row.error());
        if (!*row) break;
        auto job = map_job(*stmt);
        if (!job) return std::unexpected("Failed to collect jobs: " + job.error());
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

std::expected<std::optional<Job>, std::string> get_job(sqlite3* conn, std::string_view id) {
    auto stmt = Statement::prepare(conn, std::string(kJobColumns) + "FROM jobs WHERE id = ?1");
    if (!stmt) return std::unexpected("Failed to prepare query: " + stmt.error());
    // Only a prepare failure is an error here. A failed bind, a failed step, no matching row and
    // an unreadable row all come back as an empty optional.
    if (!stmt->bind(id)) return std::optional<Job>{};
    auto row = stmt->step();
    if (!row || !*row) return std::optional<Job>{};
    auto job = map_job(*stmt);
    if (!job) return std::optional<Job>{};
    return std::optional<Job>(std::move(*job));
}

std::expected<void, std::string> delete_job(sqlite3* conn, std::string_view id) {
    return with_prefix(db::execute(conn, "DELETE FROM jobs WHERE id = ?1", id), "Failed to delete job: ");
}

std::expected<void, std::string> update_job_timestamps(sqlite3* conn, std::string_view id,
                                                       const std::optional<std::string>& last_run_at,
                                                       const std::optional<std::string>& next_run_at) {
    return store_run_times(conn, "UPDATE jobs SET last_run_at = ?1, next_run_at = ?2 WHERE id = ?3", id,
                           last_run_at, next_run_at);
}

std::expected<void, std::string> update_job_timestamps_and_disable(
    sqlite3* conn, std::string_view id, const std::optional<std::string>& last_run_at,
    const std::optional<std::string>& next_run_at) {
    return store_run_times(conn,
                           "UPDATE jobs SET last_run_at = ?1, next_run_at = ?2, enabled = 0 WHERE id = ?3",
                           id, last_run_at, next_run_at);
}

// The WHERE clause makes the claim a compare-and-set: of two claims on one job, only the first
// finds run_claimed_at NULL and changes the row.
std::expected<bool, std::string> claim_one_shot_job(sqlite3* conn, std::string_view id,
                                                    std::string_view claimed_at) {
    auto stored = with_prefix(
        db::execute(
            conn,
            "UPDATE jobs SET run_claimed_at = ?1 WHERE id = ?2 AND enabled = 1 AND run_claimed_at IS NULL",
            claimed_at, id),
        "Failed to update job timestamps: ");
    if (!stored) return std::unexpected(std::move(stored.error()));
    // sqlite3_changes counts the rows of the most recent completed UPDATE on conn. It gives 1 for
    // a won claim and 0 for an unknown id, a disabled job or one already claimed.
    return sqlite3_changes(conn) > 0;
}

std::expected<void, std::string> finish_one_shot_job(sqlite3* conn, std::string_view id,
                                                     std::string_view last_run_at) {
    // run_claimed_at is cleared in the same statement, so the job is never seen as finished and
    // still claimed.
    return with_prefix(db::execute(conn,
                                   "UPDATE jobs SET last_run_at = ?1, next_run_at = NULL, enabled = 0, "
                                   "run_claimed_at = NULL WHERE id = ?2",
                                   last_run_at, id),
                       "Failed to update job timestamps: ");
}

std::expected<void, std::string> release_one_shot_claim(sqlite3* conn, std::string_view id) {
    return with_prefix(db::execute(conn, "UPDATE jobs SET run_claimed_at = NULL WHERE id = ?1", id),
                       "Failed to update job timestamps: ");
}

std::expected<std::vector<ClaimedJob>, std::string> return_unfinished_claims(sqlite3* conn) {
    auto stmt = Statement::prepare(conn,
                                   "UPDATE jobs SET run_claimed_at = NULL WHERE run_claimed_at IS NOT NULL "
                                   "RETURNING id, name, source");
    if (!stmt) return std::unexpected("Failed to update job timestamps: " + stmt.error());
    if (auto bound = stmt->bind(); !bound)
        return std::unexpected("Failed to update job timestamps: " + bound.error());
    std::vector<ClaimedJob> returned;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected("Failed to update job timestamps: " + row.error());
        if (!*row) break;
        ClaimedJob job;
        RowReader r;
        r.required(stmt->text(0), job.id);
        r.required(stmt->text(1), job.name);
        r.required(stmt->text(2), job.source);
        // A row whose id, name or source cannot be read is left out of the result, but the UPDATE
        // has cleared its claim all the same.
        if (!r.error()) returned.push_back(std::move(job));
    }
    return returned;
}

std::expected<void, std::string> insert_job_run(sqlite3* conn, const JobRun& run) {
    return with_prefix(db::execute(conn,
                                   "INSERT INTO job_runs (id, job_id, status, started_at, completed_at, "
                                   "error_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                   run.id, run.job_id, job_run_status_text(run.status), run.started_at,
                                   run.completed_at, run.error_message),
                       "Failed to save job run: ");
}

std::expected<std::vector<std::expected<void, std::string>>, std::string> insert_job_runs(
    sqlite3* conn, const std::vector<JobRun>& runs) {
    // BEGIN IMMEDIATE takes the write lock before the first insert, so a competing writer makes
    // the batch fail at BEGIN rather than at an insert partway through.
    if (auto begun = db::execute(conn, "BEGIN IMMEDIATE"); !begun)
        return std::unexpected("Failed to save job runs: " + begun.error());
    std::vector<std::expected<void, std::string>> outcomes;
    // outcomes[i] is the result for runs[i].
    outcomes.reserve(runs.size());
    // A failed insert undoes its own statement only; the transaction goes on.
    for (const JobRun& run : runs) outcomes.push_back(insert_job_run(conn, run));
    if (auto committed = db::execute(conn, "COMMIT"); !committed) {
        // The ROLLBACK's own result is ignored: the caller sees the COMMIT error, and the per-run
        // outcomes are discarded.
        static_cast<void>(db::execute(conn, "ROLLBACK"));
        return std::unexpected("Failed to save job runs: " + committed.error());
    }
    return outcomes;
}

std::expected<std::vector<JobRun>, std::string> get_job_runs(sqlite3* conn, std::string_view job_id) {
    auto stmt = Statement::prepare(conn,
                                   "SELECT id, job_id, status, started_at, completed_at, error_message "
                                   "FROM job_runs WHERE job_id = ?1 ORDER BY started_at DESC");
    if (!stmt) return std::unexpected("Failed to prepare query: " + stmt.error());
    if (auto bound = stmt->bind(job_id); !bound) {
        return std::unexpected("Failed to get job history: " + bound.error());
    }
    std::vector<JobRun> runs;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected("Failed to collect job runs: " + row.error());
        if (!*row) break;
        auto run = map_job_run(*stmt);
        if (!run) return std::unexpected("Failed to collect job runs: " + run.error());
        runs.push_back(std::move(*run));
    }
    return runs;
}

}  // namespace kestrin::jobs::persistence
