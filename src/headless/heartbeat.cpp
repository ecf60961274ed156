/*
 * Runs the heartbeat loop on its own thread. Each round sleeps for the heartbeat interval, then,
 * if the dashboard is enabled and registered, builds a fresh client and sends one heartbeat. A
 * success resets the failure count and a failure raises it. The loop ends on a stop, on the
 * queue's shutdown, or at kMaxConsecutiveHeartbeatFailures failures in a row.
 */
#include "headless/heartbeat.hpp"

#include <utility>

#include "dashboard/client.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::headless {

void heartbeat_loop(dashboard::DashboardConfig config, const core::TransferQueue& queue,
                    const TaskSettings& settings, std::stop_token stop) {
    auto log = log::get(log::target::kHeadless);
    std::uint32_t consecutive_failures = 0;
    for (;;) {
        // A false from sleep, or a stop request, returns at once and skips the closing log line.
        if (!settings.sleep(seconds_to_wait(config.heartbeat_interval_secs), stop) || stop.stop_requested()) {
            return;
        }
        if (queue.is_shutting_down()) {
            log->info("Shutdown in progress, stopping heartbeat task");
            break;
        }
        // A disabled or unregistered config skips the round and leaves the failure count alone.
        if (!config.enabled || !config.is_registered()) continue;

        auto client = dashboard::DashboardClient::create(config, settings.client_options);
        if (!client) {
            log->error("Failed to create HTTP client for heartbeat: {}", client.error());
            continue;
        }
        const dashboard::HeartbeatRequest request{"online", "127.0.0.1"};
        auto sent = client->heartbeat(request, stop);
        if (stop.stop_requested()) return;
        if (sent) {
            consecutive_failures = 0;
            log->info("Heartbeat sent successfully");
            continue;
        }
        // Example: with a limit of 5, failures one to four log warnings and the fifth ends the
        // task; any success in between sets the count back to zero.
        ++consecutive_failures;
        log->warn("Heartbeat failed: {} (consecutive failures: {})", sent.error(), consecutive_failures);
        if (consecutive_failures >= kMaxConsecutiveHeartbeatFailures) {
            log->error("Too many consecutive heartbeat failures, stopping heartbeat task");
            break;
        }
    }
    log->info("Heartbeat task stopped");
}

BackgroundTask heartbeat_task(dashboard::DashboardConfig config, const core::TransferQueue& queue,
                              TaskSettings settings) {
    return BackgroundTask(
        [config = std::move(config), &queue, settings = std::move(settings)](std::stop_token stop) mutable {
            heartbeat_loop(std::move(config), queue, settings, stop);
        });
}

}  // namespace kestrin::headless
