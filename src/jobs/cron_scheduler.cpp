#include "jobs/cron_scheduler.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <exception>

#include "db/connection.hpp"
#include "jobs/executor.hpp"
#include "jobs/persistence.hpp"
#include "platform/interruptible_sleep.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/time.hpp"

namespace kestrin::jobs {
namespace fs = std::filesystem;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

auto cron_log() {
    return log::get(log::target::kCronScheduler);
}

// Attempts of a one-shot claim's store, each waiting out the connection's busy time-out.
constexpr int kClaimAttempts = 3;
// The wait between two stores of a one-shot run's record that found agent.db busy, doubled at
// every try up to the longest.
constexpr std::chrono::milliseconds kFirstStoreBackoff{100};
constexpr std::chrono::milliseconds kLongestStoreBackoff{5000};

system_clock::time_point wall_now(const CronSchedulerOptions& options) {
    return options.now ? options.now() : system_clock::now();
}

std::expected<std::string, RunFailure> run_one(const Job& job, core::TransferQueue& queue,
                                               const CronSchedulerOptions& options, std::stop_token stop) {
    // One job's fault ends that run only; the loop goes on with the next job. The executor turns
    // its own faults into failed runs; an injected runner may still throw.
    if (!options.run_job) {
        ExecutorOptions executor;
        executor.stop = stop;
        executor.own_files = options.own_files;
        return execute_job_with_kind(job, queue, std::nullopt, executor);
    }
    try {
        return options.run_job(job, stop);
    } catch (const std::exception& e) {
        return std::unexpected(
            RunFailure{std::string("Job execution failed: ") + e.what(), FailureKind::lasting});
    } catch (...) {
        return std::unexpected(RunFailure{"Job execution failed: unknown error", FailureKind::lasting});
    }
}

// Storing the times is best effort: the job keeps its old times, and the pass goes on.
void store_run_times(const db::AgentDb& db, const std::string& job_id, system_clock::time_point start,
                     std::optional<std::chrono::sys_seconds> next) {
    if (auto stored = record_job_run_times(db, job_id, start, next); !stored)
        cron_log()->warn("Cron scheduler: run times of job {} not stored: {}", job_id, stored.error());
}

// What a store of a one-shot job's record came to.
enum class ClaimStore { done, not_on, failed };

// One statement of a one-shot job's record, on the connection it is given: true when it changed
// what it was meant to.
using OneShotStatement = std::function<std::expected<bool, std::string>(sqlite3*)>;

// One try of `statement` on a new connection; `busy` when the database was held past the
// connection's busy time-out (or could not be opened), so that another try may succeed.
struct StoreTry {
    std::expected<bool, std::string> result;
    bool busy = false;
};

StoreTry store_once(const db::AgentDb& db, const OneShotStatement& statement) {
    auto conn = db.open_plain();
    // A folder found lost refuses every later opening too.
    if (!conn) return {std::unexpected(conn.error()), !db.lost()};
    auto done = statement(conn->get());
    const int code = sqlite3_errcode(conn->get()) & 0xff;
    return {std::move(done), !done && (code == SQLITE_BUSY || code == SQLITE_LOCKED)};
}

// Stores one record of a one-shot run, tried again after a growing wait while the database stays
// busy: at most `attempts` times, or without a bound until the stop. A stop requested already
// still leaves the first try.
ClaimStore store_one_shot(const db::AgentDb& db, const Job& job, std::string_view what,
                          const OneShotStatement& statement, const std::stop_token& stop,
                          std::optional<int> attempts) {
    auto backoff = kFirstStoreBackoff;
    std::string error;
    for (int attempt = 1;; ++attempt) {
        auto tried = store_once(db, statement);
        if (tried.result) return *tried.result ? ClaimStore::done : ClaimStore::not_on;
        error = std::move(tried.result.error());
        if (!tried.busy || (attempts && attempt >= *attempts)) break;
        cron_log()->debug("Cron scheduler: run of job {} not {} yet, trying again: {}", job.id, what, error);
        if (!platform::interruptible_sleep(backoff, stop)) break;
        backoff = std::min(backoff * 2, kLongestStoreBackoff);
    }
    cron_log()->warn("Cron scheduler: run of job {} not {}: {}", job.id, what, error);
    return ClaimStore::failed;
}

// Marks the run in flight, only while the job is on and no other run of it is.
ClaimStore claim(const db::AgentDb& db, const Job& job, system_clock::time_point start,
                 const std::stop_token& stop) {
    if (stop.stop_requested()) return ClaimStore::failed;
    const std::string at = platform::to_rfc3339(start);
    return store_one_shot(
        db, job, "claimed", [&](sqlite3* conn) { return persistence::claim_one_shot_job(conn, job.id, at); },
        stop, kClaimAttempts);
}

// The run has ended for good: the job is finished. Tried until stored or the stop; a record left
// unstored keeps the claim, and the next start sends the file again rather than lose it.
void finish(const db::AgentDb& db, const Job& job, system_clock::time_point start,
            const std::stop_token& stop) {
    const std::string at = platform::to_rfc3339(start);
    const auto stored = store_one_shot(
        db, job, "recorded as ended",
        [&](sqlite3* conn) -> std::expected<bool, std::string> {
            if (auto done = persistence::finish_one_shot_job(conn, job.id, at); !done)
                return std::unexpected(std::move(done.error()));
            return true;
        },
        stop, std::nullopt);
    if (stored == ClaimStore::failed)
        cron_log()->warn("Cron scheduler: job '{}' stays claimed: the next start sends '{}' again", job.name,
                         job.source);
}

// The run may succeed later: the claim is given back for the next pass. At a stop it is tried
// once; a claim left behind is given back at the next start.
void release(const db::AgentDb& db, const Job& job, const std::stop_token& stop) {
    static_cast<void>(store_one_shot(
        db, job, "given back",
        [&](sqlite3* conn) -> std::expected<bool, std::string> {
            if (auto done = persistence::release_one_shot_claim(conn, job.id); !done)
                return std::unexpected(std::move(done.error()));
            return true;
        },
        stop, std::nullopt));
}

// Runs a job that has no later time: claimed first (its run marked in flight), so that a busy
// database after the run never makes it run twice in one life of the agent, and a kill during
// the run leaves a claim that the next start gives back. The job is finished only once its run
// has ended: sent, or failed for good; a run that may succeed later gives the claim back.
void run_one_shot(const db::AgentDb& db, const Job& job, core::TransferQueue& queue,
                  const CronSchedulerOptions& options, std::stop_token stop) {
    const auto start = wall_now(options);
    if (claim(db, job, start, stop) != ClaimStore::done) return;
    cron_log()->info("Cron scheduler: job '{}' is due, executing...", job.name);
    auto result = run_one(job, queue, options, stop);
    if (result) {
        cron_log()->info("Cron scheduler: job '{}' completed: {}", job.name, *result);
        finish(db, job, start, stop);
        return;
    }
    cron_log()->error("Cron scheduler: job '{}' failed: {}", job.name, result.error().message);
    if (stop.stop_requested() || result.error().kind == FailureKind::retryable) {
        release(db, job, stop);
        return;
    }
    cron_log()->warn("Cron scheduler: job '{}' disabled: it has no later run and its error is permanent",
                     job.name);
    finish(db, job, start, stop);
}

// One agent holds the data folder: a claim found at its start is of a run that a killed agent
// never ended. Each is given back, so that its file is sent. False when it could not be done now.
bool return_unfinished_runs(const db::AgentDb& db) {
    auto conn = db.open_plain();
    if (!conn) return false;
    auto returned = persistence::return_unfinished_claims(conn->get());
    if (!returned) {
        cron_log()->warn("Cron scheduler: runs cut short by the agent's end not given back yet: {}",
                         returned.error());
        return false;
    }
    for (const auto& job : *returned)
        cron_log()->info(
            "Cron scheduler: job '{}' was cut short by the agent's end; it is due again to send {}", job.name,
            job.source);
    return true;
}

}  // namespace

bool is_job_due(const Job& job, const CronSchedule& /*schedule*/, system_clock::time_point now) {
    std::optional<std::string_view> next;
    if (job.next_run_at) next = *job.next_run_at;
    auto due = is_run_due(next, now);
    if (!due) {
        cron_log()->warn("Invalid next_run_at for job {}: {}", job.id, due.error());
        return false;
    }
    return *due;
}

std::expected<std::vector<DueJob>, std::string> find_due_jobs(const db::AgentDb& db,
                                                              system_clock::time_point now) {
    auto conn = db.open_plain();
    if (!conn) return std::unexpected("DB open: " + conn.error());
    auto jobs = persistence::list_jobs(conn->get());
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    std::vector<DueJob> due;
    for (auto& job : *jobs) {
        // A job whose run is in flight is not due again before that run has ended.
        if (!job.enabled || job.schedule.empty() || job.run_claimed_at) continue;
        auto schedule = parse_cron_schedule(job.schedule);
        if (!schedule) {
            cron_log()->warn("Invalid cron schedule for job {}: {}", job.id, schedule.error());
            continue;
        }
        if (is_job_due(job, *schedule, now)) due.push_back(DueJob{std::move(job), std::move(*schedule)});
    }
    return due;
}

std::expected<void, std::string> record_job_run_times(const db::AgentDb& db, std::string_view job_id,
                                                      system_clock::time_point start,
                                                      std::optional<std::chrono::sys_seconds> next) {
    auto conn = db.open_plain();
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::optional<std::string> last = platform::to_rfc3339(start);
    if (next)
        return persistence::update_job_timestamps(conn->get(), job_id, last, platform::to_rfc3339(*next));
    // A NULL next time would make the job due at every pass for ever.
    return persistence::update_job_timestamps_and_disable(conn->get(), job_id, last, std::nullopt);
}

void run_cron_pass(const db::AgentDb& db, core::TransferQueue& queue, const CronSchedulerOptions& options,
                   std::stop_token stop) {
    cron_log()->debug("Cron scheduler: polling for due jobs...");
    std::expected<std::vector<DueJob>, std::string> due;
    try {
        due = find_due_jobs(db, wall_now(options));
    } catch (const std::exception& e) {
        cron_log()->error("Cron scheduler: blocking task error: {}", e.what());
        return;
    }
    // A folder found lost has said so in its own line, and the agent's end is on the way.
    if (!due && db.lost()) return;
    if (!due) {
        cron_log()->error("Cron scheduler: DB error: {}", due.error());
        return;
    }
    for (const auto& [job, schedule] : *due) {
        if (stop.stop_requested()) return;
        const auto start = wall_now(options);
        if (!schedule.next_after(start)) {
            run_one_shot(db, job, queue, options, stop);
            continue;
        }
        cron_log()->info("Cron scheduler: job '{}' is due, executing...", job.name);
        auto result = run_one(job, queue, options, stop);
        if (!result) {
            cron_log()->error("Cron scheduler: job '{}' failed: {}", job.name, result.error().message);
            continue;
        }
        cron_log()->info("Cron scheduler: job '{}' completed: {}", job.name, *result);
        store_run_times(db, job.id, start, schedule.next_after(start));
    }
}

void run_cron_loop(const db::AgentDb& db, core::TransferQueue& queue, const CronSchedulerOptions& options,
                   std::stop_token stop) {
    cron_log()->info("Starting cron scheduler (poll interval: {}s)", kCronPollInterval.count());
    const auto steady_now = [&] { return options.steady_now ? options.steady_now() : steady_clock::now(); };
    auto next_tick = steady_now();
    bool returned = false;
    while (!stop.stop_requested()) {
        const bool woke = options.sleep.until(next_tick, steady_now(), stop);
        if (!woke || stop.stop_requested()) return;
        next_tick += kCronPollInterval;
        try {
            // Before the first pass that can: the claims of runs a killed agent never ended.
            if (!returned) returned = return_unfinished_runs(db);
            run_cron_pass(db, queue, options, stop);
        } catch (const std::exception& e) {
            cron_log()->error("Cron scheduler: blocking task error: {}", e.what());
        } catch (...) {
            cron_log()->error("Cron scheduler: blocking task error: unknown error");
        }
    }
}

CronSchedulerHandle start_cron_scheduler(db::AgentDb db, core::TransferQueue& queue,
                                         CronSchedulerOptions options) {
    return CronSchedulerHandle(
        platform::StoppableThread([db = std::move(db), &queue, opts = std::move(options)](
                                      std::stop_token stop) { run_cron_loop(db, queue, opts, stop); }));
}

}  // namespace kestrin::jobs
