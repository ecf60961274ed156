#pragma once
// The two callbacks the headless agent gives the folder watcher once it is registered: one
// stores the one-shot job of a firing in agent.db, the other reports the firing to the
// dashboard on a small bounded pool (success means the report was queued, not that it
// arrived). Log target kestrin_agent::headless.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dashboard/client.hpp"
#include "dashboard/config.hpp"
#include "db/data_folder.hpp"
#include "jobs/job.hpp"
#include "platform/task_pool.hpp"
#include "triggers/callbacks.hpp"

namespace kestrin::headless {

// Threads that send firing reports at most.
inline constexpr std::size_t kFiringReportThreads = 4;

// The pool of the firing reports: a burst of firings never starts more than
// kFiringReportThreads threads. A report's exception is logged as a background task error.
[[nodiscard]] std::unique_ptr<platform::TaskPool> make_firing_report_pool();

// Inserts the job into `jobs` on a connection of its own (no folder made, no migration).
// Errors: "Failed to open database: {}", "Failed to create job: {}", kFolderNotHeldText (the data
// folder was found lost); the first, and the second when another writer held agent.db past the
// busy time-out, may succeed later.
[[nodiscard]] std::expected<void, triggers::JobStoreFailure> create_one_shot_job(const db::AgentDb& db,
                                                                                 const jobs::Job& job);

// Sends one firing report; a failure is logged at WARN.
void report_trigger_firing_task(dashboard::DashboardClient client, std::string trigger_id,
                                dashboard::TriggerFiringReport report, std::stop_token stop = {});

// Builds the client and queues the report on `pool`. Error: "Failed to create dashboard client: {}".
[[nodiscard]] std::expected<void, std::string> on_trigger_fired(
    const dashboard::DashboardConfig& config, const std::string& agent_id,
    const dashboard::ClientOptions& options, platform::TaskPool& pool, std::string_view trigger_id,
    std::string_view matched_file, std::uint64_t file_size, std::string_view status);

// The job of a firing stored by create_one_shot_job.
[[nodiscard]] triggers::JobCallback make_job_callback(db::AgentDb db);
inline constexpr std::string_view kFolderNotHeldText = db::kFolderNotHeldText;
// The pool is lent: the watcher that calls the callback stops before the pool goes. The settings
// are copied once, here.
[[nodiscard]] triggers::FiringCallback make_firing_callback(dashboard::DashboardConfig config,
                                                            std::string agent_id, platform::TaskPool& pool,
                                                            dashboard::ClientOptions options = {});

}  // namespace kestrin::headless
