#pragma once
// The cron scheduler: one background thread that every 60 seconds (the first time at
// once) reads the stored jobs, runs the due ones one after another through the job
// executor, and stores each successful run's start and the schedule's next time. A job
// without a later time (the one-shot kind) is disabled once its run has ended for good.
// Time is injected so tests run the 60-second grid in milliseconds.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue.hpp"
#include "db/data_folder.hpp"
#include "jobs/cron.hpp"
#include "jobs/executor.hpp"
#include "jobs/job.hpp"
#include "platform/sleeper.hpp"
#include "platform/stoppable_thread.hpp"

namespace kestrin::jobs {

inline constexpr std::chrono::seconds kCronPollInterval{60};

// A due job and its parsed schedule.
struct DueJob {
    Job job;
    CronSchedule schedule;
};

// Runs one due job; the transfer identifier or the failure, whose kind decides whether a
// one-shot job is disabled.
using CronJobRunner = std::function<std::expected<std::string, RunFailure>(const Job&, std::stop_token)>;

struct CronSchedulerOptions {
    // UTC wall clock for due checks and run starts. Empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // Monotonic clock of the tick grid. Empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
    // Waits for the next tick of the grid, measured on `steady_now`. Default: a real wait.
    platform::Sleeper sleep;
    // Empty: execute_job_with_kind with the queue and no hooks, its back-off cut short by a stop.
    CronJobRunner run_job;
    // The agent's register of its own files, handed to every run of the default runner (none:
    // each run keeps a register of its own). Borrowed: its owner outlives the scheduler.
    core::OwnFiles* own_files = nullptr;
};

// Owns the scheduler's thread. The loop runs until the program's end; dropping the handle asks
// it to stop (the stop reaches the job it runs, through the executor's stop token) and joins it.
class CronSchedulerHandle {
  public:
    CronSchedulerHandle() = default;
    explicit CronSchedulerHandle(platform::StoppableThread thread) : thread_(std::move(thread)) {}

    void request_stop() { thread_.request_stop(); }
    [[nodiscard]] bool joinable() const { return thread_.joinable(); }
    // Asks the loop to stop and joins it; false when it ended only after `deadline`.
    bool release(std::chrono::steady_clock::time_point deadline) { return thread_.release(deadline); }

  private:
    platform::StoppableThread thread_;
};

// Spawns the loop on its own thread with the database and the options moved into it. The queue
// (and the data folder the database goes through, if any) is borrowed: its owner keeps it until
// the handle has been released. Once the data folder is found lost, a pass opens nothing and
// stops, and so does what is left of one (the folder has said so, and the agent's end is on the
// way).
[[nodiscard]] CronSchedulerHandle start_cron_scheduler(db::AgentDb db, core::TransferQueue& queue,
                                                       CronSchedulerOptions options = {});

// The thread body: ticks on the 60-second grid until `stop`; ticks missed during a long
// pass come at once, one pass each. Before its first pass (or the first that can store it) it
// gives back the claims of runs that never ended: only one agent holds the data folder, so they
// are of an agent that was killed, and one INFO line names each job and its file.
void run_cron_loop(const db::AgentDb& db, core::TransferQueue& queue, const CronSchedulerOptions& options,
                   std::stop_token stop);

// One pass: find the due jobs, run them in list order (newest first), store run times.
// A failed run stores nothing. A job whose schedule has no later time (the one-shot kind) is
// claimed before it runs: its run is marked in flight, only while it is on and no run of it is
// in flight (a store that finds the database busy is tried again a few times; unclaimed, it does
// not run). A run that has ended for good (sent, or failed for good) finishes the job: its start
// stored, switched off. A run that may succeed later (a retryable failure, a stop) gives the
// claim back. The records after a run are tried again while the database is busy, until the
// stop; one left unstored keeps the claim, which the loop's next start gives back: a file is sent
// again rather than lost.
void run_cron_pass(const db::AgentDb& db, core::TransferQueue& queue, const CronSchedulerOptions& options,
                   std::stop_token stop = {});

// The enabled jobs with a schedule that parses and that are due at `now`, in list order.
// Errors: "DB open: {}" (with db::kFolderNotHeldText once the folder is lost) and those of list_jobs.
[[nodiscard]] std::expected<std::vector<DueJob>, std::string> find_due_jobs(
    const db::AgentDb& db, std::chrono::system_clock::time_point now);

// Due when next_run_at is absent or `now` is at or after it; an unreadable time is
// logged and not due. The schedule plays no part.
[[nodiscard]] bool is_job_due(const Job& job, const CronSchedule& schedule,
                              std::chrono::system_clock::time_point now);

// Stores last_run_at = `start` and next_run_at = `next`. Without a next time the job is
// also disabled: its schedule will never match again. The error is the data store's text, or
// db::kFolderNotHeldText once the folder is lost.
[[nodiscard]] std::expected<void, std::string> record_job_run_times(
    const db::AgentDb& db, std::string_view job_id, std::chrono::system_clock::time_point start,
    std::optional<std::chrono::sys_seconds> next);

}  // namespace kestrin::jobs
