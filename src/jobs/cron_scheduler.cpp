#include "jobs/cron_scheduler.hpp"

#include <sqlite3.h>

#include <exception>

#include "db/connection.hpp"
#include "jobs/executor.hpp"
#include "jobs/persistence.hpp"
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

system_clock::time_point wall_now(const CronSchedulerOptions& options) {
    return options.now ? options.now() : system_clock::now();
}

std::expected<std::string, RunFailure> run_one(const Job& job,
                                               const std::shared_ptr<core::TransferQueue>& queue,
                                               const CronSchedulerOptions& options, std::stop_token stop) {
    // One job's fault ends that run only; the loop goes on with the next job. The executor turns
    // its own faults into failed runs; an injected runner may still throw.
    if (!options.run_job) {
        ExecutorOptions executor;
        executor.stop = stop;
        executor.own_files = options.own_files;
        return execute_job_with_kind(job, *queue, std::nullopt, executor);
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
void store_run_times(const fs::path& db_path, const std::string& job_id, system_clock::time_point start,
                     std::optional<std::chrono::sys_seconds> next, const CronSchedulerOptions& options) {
    if (auto stored = record_job_run_times(db_path, job_id, start, next, options.before_pass); !stored)
        cron_log()->warn("Cron scheduler: run times of job {} not stored: {}", job_id, stored.error());
}

// What one claiming store came to.
enum class ClaimStore { done, not_on, failed };

// One store of a one-shot job's claim (or of its release, `claim` false) on a new connection,
// tried again a bounded number of times while the database stays busy past its time-out.
ClaimStore store_claim(const fs::path& db_path, const Job& job, system_clock::time_point start, bool claim,
                       const CronSchedulerOptions& options, const std::stop_token& stop) {
    std::string error;
    for (int attempt = 0; attempt < kClaimAttempts && !stop.stop_requested(); ++attempt) {
        auto conn = db::open_plain_connection(db_path, options.before_pass);
        if (!conn) {
            error = conn.error();
            if (error == db::kFolderNotHeldText) break;
            continue;
        }
        if (claim) {
            auto claimed = persistence::claim_one_shot_job(conn->get(), job.id, platform::to_rfc3339(start));
            if (claimed) return *claimed ? ClaimStore::done : ClaimStore::not_on;
            error = claimed.error();
        } else {
            auto released =
                persistence::release_one_shot_claim(conn->get(), job.id, job.last_run_at, job.next_run_at);
            if (released) return ClaimStore::done;
            error = released.error();
        }
        const int code = sqlite3_errcode(conn->get()) & 0xff;
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
    }
    cron_log()->warn("Cron scheduler: run of job {} not {}: {}", job.id, claim ? "claimed" : "given back",
                     error.empty() ? std::string("stopped") : error);
    return ClaimStore::failed;
}

// Runs a job that has no later time: claimed first (switched off with its start stored), so
// that it runs once whatever a busy database does to the stores after it. A run that may
// succeed later (a retryable failure, a stop) gives the claim back for the next pass.
void run_one_shot(const fs::path& db_path, const Job& job, const std::shared_ptr<core::TransferQueue>& queue,
                  const CronSchedulerOptions& options, std::stop_token stop) {
    const auto start = wall_now(options);
    if (store_claim(db_path, job, start, true, options, stop) != ClaimStore::done) return;
    cron_log()->info("Cron scheduler: job '{}' is due, executing...", job.name);
    auto result = run_one(job, queue, options, stop);
    if (result) {
        cron_log()->info("Cron scheduler: job '{}' completed: {}", job.name, *result);
        return;
    }
    cron_log()->error("Cron scheduler: job '{}' failed: {}", job.name, result.error().message);
    if (stop.stop_requested() || result.error().kind == FailureKind::retryable) {
        // Given back even when the stop asked for: the job was not sent, and the claim's own
        // store would otherwise leave it off for ever.
        (void)store_claim(db_path, job, start, false, options, {});
        return;
    }
    cron_log()->warn("Cron scheduler: job '{}' disabled: it has no later run and its error is permanent",
                     job.name);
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

std::expected<std::vector<DueJob>, std::string> find_due_jobs(const fs::path& db_path,
                                                              system_clock::time_point now,
                                                              const std::function<bool()>& folder_held) {
    auto conn = db::open_plain_connection(db_path, folder_held);
    if (!conn) return std::unexpected("DB open: " + conn.error());
    auto jobs = persistence::list_jobs(conn->get());
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    std::vector<DueJob> due;
    for (auto& job : *jobs) {
        if (!job.enabled || job.schedule.empty()) continue;
        auto schedule = parse_cron_schedule(job.schedule);
        if (!schedule) {
            cron_log()->warn("Invalid cron schedule for job {}: {}", job.id, schedule.error());
            continue;
        }
        if (is_job_due(job, *schedule, now)) due.push_back(DueJob{std::move(job), std::move(*schedule)});
    }
    return due;
}

std::expected<void, std::string> record_job_run_times(const fs::path& db_path, std::string_view job_id,
                                                      system_clock::time_point start,
                                                      std::optional<std::chrono::sys_seconds> next,
                                                      const std::function<bool()>& folder_held) {
    auto conn = db::open_plain_connection(db_path, folder_held);
    if (!conn) return std::unexpected(std::move(conn.error()));
    const std::optional<std::string> last = platform::to_rfc3339(start);
    if (next)
        return persistence::update_job_timestamps(conn->get(), job_id, last, platform::to_rfc3339(*next));
    // A NULL next time would make the job due at every pass for ever.
    return persistence::update_job_timestamps_and_disable(conn->get(), job_id, last, std::nullopt);
}

void run_cron_pass(const fs::path& db_path, const std::shared_ptr<core::TransferQueue>& queue,
                   const CronSchedulerOptions& options, std::stop_token stop) {
    if (options.before_pass && !options.before_pass()) return;
    cron_log()->debug("Cron scheduler: polling for due jobs...");
    std::expected<std::vector<DueJob>, std::string> due;
    try {
        due = find_due_jobs(db_path, wall_now(options), options.before_pass);
    } catch (const std::exception& e) {
        cron_log()->error("Cron scheduler: blocking task error: {}", e.what());
        return;
    }
    // A folder found lost has said so in its own line, and the agent's end is on the way.
    if (!due && options.before_pass && !options.before_pass()) return;
    if (!due) {
        cron_log()->error("Cron scheduler: DB error: {}", due.error());
        return;
    }
    for (const auto& [job, schedule] : *due) {
        if (stop.stop_requested()) return;
        const auto start = wall_now(options);
        if (!schedule.next_after(start)) {
            run_one_shot(db_path, job, queue, options, stop);
            continue;
        }
        cron_log()->info("Cron scheduler: job '{}' is due, executing...", job.name);
        auto result = run_one(job, queue, options, stop);
        if (!result) {
            cron_log()->error("Cron scheduler: job '{}' failed: {}", job.name, result.error().message);
            continue;
        }
        cron_log()->info("Cron scheduler: job '{}' completed: {}", job.name, *result);
        store_run_times(db_path, job.id, start, schedule.next_after(start), options);
    }
}

void run_cron_loop(const fs::path& db_path, const std::shared_ptr<core::TransferQueue>& queue,
                   const CronSchedulerOptions& options, std::stop_token stop) {
    cron_log()->info("Starting cron scheduler (poll interval: {}s)", kCronPollInterval.count());
    const auto steady_now = [&] { return options.steady_now ? options.steady_now() : steady_clock::now(); };
    auto next_tick = steady_now();
    while (!stop.stop_requested()) {
        const bool woke = options.sleep.until(next_tick, steady_now(), stop);
        if (!woke || stop.stop_requested()) return;
        next_tick += kCronPollInterval;
        try {
            run_cron_pass(db_path, queue, options, stop);
        } catch (const std::exception& e) {
            cron_log()->error("Cron scheduler: blocking task error: {}", e.what());
        } catch (...) {
            cron_log()->error("Cron scheduler: blocking task error: unknown error");
        }
    }
}

CronSchedulerHandle start_cron_scheduler(fs::path db_path, std::shared_ptr<core::TransferQueue> queue,
                                         CronSchedulerOptions options) {
    return CronSchedulerHandle(platform::StoppableThread(
        [path = std::move(db_path), q = std::move(queue), opts = std::move(options)](std::stop_token stop) {
            run_cron_loop(path, q, opts, stop);
        }));
}

}  // namespace kestrin::jobs
