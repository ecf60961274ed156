#pragma once
// The configuration poll: every poll interval (30 s) it mirrors the dashboard's triggers into
// agent.db and the folder watcher, then runs the dashboard's jobs one after another. Sleeps
// first; stops when the queue shuts down; an aborted task logs nothing more.
// Log target kestrin_agent::headless.
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/own_files.hpp"
#include "core/queue.hpp"
#include "dashboard/client.hpp"
#include "db/data_folder.hpp"
#include "headless/background_task.hpp"
#include "headless/task_settings.hpp"
#include "triggers/trigger.hpp"
#include "triggers/watcher.hpp"

namespace kestrin::headless {

// A dashboard trigger as a local record: a new id and fresh timestamps (a synchronisation
// then keeps the stored ones), the debounce in milliseconds, enabled for "enabled"/"active".
[[nodiscard]] triggers::Trigger trigger_from_config(const dashboard::TriggerConfig& config);
[[nodiscard]] std::vector<triggers::Trigger> convert_server_triggers(
    const std::vector<dashboard::TriggerConfig>& configs);
[[nodiscard]] std::vector<std::string> collect_server_trigger_ids(const std::vector<triggers::Trigger>& list);

// One trigger synchronisation; every failure is logged and absorbed. Nothing is stored nor
// handed to the watcher when agent.db cannot be opened (the data folder found lost while the
// dashboard answered, say).
void sync_server_triggers(dashboard::DashboardClient& client, std::string_view agent_id,
                          triggers::TriggerWatcher& watcher, const db::AgentDb& db,
                          std::stop_token stop = {});

// What a pass works with. The queue, the watcher and the register are borrowed from the agent
// session, and outlive the task.
struct ConfigPollContext {
    dashboard::DashboardConfig config;
    std::string agent_id;
    // agent.db, through the data folder held: a pass whose folder is lost ends the task.
    db::AgentDb db;
    const core::TransferQueue& queue;
    triggers::TriggerWatcher& watcher;
    // The agent's register of its own files, for the dashboard's jobs (none: no register).
    const core::OwnFiles* own_files = nullptr;
};

// One pass after the sleep: false when the task is to end.
[[nodiscard]] bool config_poll_pass(const ConfigPollContext& ctx, const TaskSettings& settings,
                                    std::stop_token stop);

// The task's body, run on the calling thread until the task ends.
void config_poll_loop(const ConfigPollContext& ctx, const TaskSettings& settings, std::stop_token stop);

// Starts config_poll_loop on its own thread.
[[nodiscard]] BackgroundTask config_poll_task(ConfigPollContext ctx, TaskSettings settings = {});

}  // namespace kestrin::headless
