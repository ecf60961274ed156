#pragma once
// The whole life of the headless agent after its options are read: start-up in a fixed order
// (database, queue, cron scheduler, folder watcher, dashboard client, registration, watcher
// callbacks, heartbeat and configuration poll, update check), the wait for Ctrl+C (SIGINT or
// SIGTERM), and the shutdown in six logged steps. Log target kestrin_agent::headless.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/queue.hpp"
#include "headless/options.hpp"
#include "headless/task_settings.hpp"

namespace kestrin::headless {

// Starts the cron scheduler on the database (path as text) and the queue; the handle it gives
// is held until the run ends.
using CronStarter = std::function<std::shared_ptr<void>(const std::string& db_path,
                                                        std::shared_ptr<core::TransferQueue> queue)>;

struct RunOptions {
    // The dashboard clients (registration, tasks, firing reports) and the tasks' waits.
    TaskSettings tasks{};
    // Blocks until the shutdown is asked for; the default waits for SIGINT or SIGTERM, which
    // the caller must have blocked in every thread (platform::block_shutdown_signals).
    std::function<std::expected<int, std::string>()> wait_for_shutdown{};
    // The shutdown time-out in seconds; the default reads KESTRIN_SHUTDOWN_TIMEOUT_SECS.
    std::function<std::uint64_t()> shutdown_timeout_secs{};
    // The default starts the jobs subsystem's cron scheduler.
    CronStarter start_cron{};
    // Called once the agent runs, just before the wait (tests put transfers into the queue).
    std::function<void(const std::shared_ptr<core::TransferQueue>&)> on_running{};
};

// agent.db in `data_dir`, else in .kestrin-agent in the user's profile folder (the current
// folder when there is none).
[[nodiscard]] std::filesystem::path headless_db_path(const HeadlessConfig& config);

// Nothing after a completed shutdown, or the error that ended the start-up.
[[nodiscard]] std::expected<void, std::string> run_headless(HeadlessConfig config, RunOptions options = {});

}  // namespace kestrin::headless
