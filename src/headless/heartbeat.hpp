#pragma once
// The heartbeat: tells the dashboard every heartbeat interval (60 s) that the agent is online.
// Sleeps first; stops when the queue shuts down or after five failed heartbeats in a row; an
// aborted task logs nothing more. Log target kestrin_agent::headless.
#include <cstdint>
#include <stop_token>

#include "core/queue.hpp"
#include "dashboard/config.hpp"
#include "headless/background_task.hpp"
#include "headless/task_settings.hpp"

namespace kestrin::headless {

inline constexpr std::uint32_t kMaxConsecutiveHeartbeatFailures = 5;

// The task's body, run on the calling thread until the task ends.
void heartbeat_loop(dashboard::DashboardConfig config, const core::TransferQueue& queue,
                    const TaskSettings& settings, std::stop_token stop);

// Starts heartbeat_loop on its own thread. The queue is lent: it outlives the task.
[[nodiscard]] BackgroundTask heartbeat_task(dashboard::DashboardConfig config,
                                            const core::TransferQueue& queue, TaskSettings settings = {});

}  // namespace kestrin::headless
