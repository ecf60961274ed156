#pragma once
// The whole life of the headless agent after its options are read: start-up in a fixed order
// (database, queue, cron scheduler, folder watcher, dashboard client, registration, watcher
// callbacks, heartbeat and configuration poll, update check), the wait for Ctrl+C (SIGINT,
// SIGTERM or SIGHUP, taken from the first step on), and the shutdown in six logged steps. After
// the last step every thread of the run is asked to stop and waited for within a short grace:
// the whole shutdown lasts at most the time-out and that grace. A thread still running then is
// named in an ERROR line, and the process ends without waiting for it.
// Log target kestrin_agent::headless.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/queue.hpp"
#include "headless/options.hpp"
#include "headless/task_settings.hpp"
#include "jobs/cron_scheduler.hpp"

namespace kestrin::headless {

// Starts the cron scheduler on the database (through the data folder held), the queue and the
// agent's register of its own files. The folder, the queue and the register are the agent
// session's, lent: the handle it gives is held by the same session, whose threads end before them.
using CronStarter = std::function<jobs::CronSchedulerHandle(db::AgentDb db, core::TransferQueue& queue,
                                                            core::OwnFiles& own_files)>;

// The token whose stop asks for the shutdown, or the text of why there is none.
using ShutdownListen = std::function<std::expected<std::stop_token, std::string>()>;

struct RunOptions {
    // The dashboard clients (registration, tasks, firing reports) and the tasks' waits.
    TaskSettings tasks{};
    // Where the shutdown request comes from; asked first thing, so that a request during the
    // start-up (a registration that hangs) is noticed too. The default listens for SIGINT,
    // SIGTERM and SIGHUP, which the caller must have blocked in every thread
    // (platform::block_shutdown_signals).
    ShutdownListen listen_for_shutdown{};
    // The shutdown time-out in seconds; the default reads KESTRIN_SHUTDOWN_TIMEOUT_SECS.
    std::function<std::uint64_t()> shutdown_timeout_secs{};
    // The default starts the jobs subsystem's cron scheduler.
    CronStarter start_cron{};
    // Called once the agent runs, just before the wait (tests put transfers into the queue, which
    // lives until the run returns).
    std::function<void(core::TransferQueue&)> on_running{};
    // Called with the names of the threads still running when the shutdown's bound has passed,
    // after the closing line. The default ends the process at once with code 0: the threads
    // cannot be joined, and must not see the run's objects go. One that returns must have let
    // them end: the run then waits for them as it lets its parts go.
    std::function<void(const std::vector<std::string>&)> on_threads_left{};
};

// agent.db in `data_dir`, else in .kestrin-agent in the user's profile folder (the current
// folder when there is none).
[[nodiscard]] std::filesystem::path headless_db_path(const HeadlessConfig& config);

// Nothing after a completed shutdown, or the error that ended the start-up.
[[nodiscard]] std::expected<void, std::string> run_headless(HeadlessConfig config, RunOptions options = {});

}  // namespace kestrin::headless
