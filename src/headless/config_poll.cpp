/*
 * Runs the headless agent's periodic dashboard poll on a background task. Each pass comes after a
 * wait of the poll interval. It first mirrors the server's triggers into the database and the file
 * watcher, then fetches jobs and runs them one after another. A pass returns false to end the
 * loop: a stop, the queue shutting down, or the data folder no longer held. It returns true to
 * wait for the next pass, so failed polls and client errors are logged and tried again.
 */
#include "headless/config_poll.hpp"

#include <utility>

#include "dashboard/payloads.hpp"
#include "db/connection.hpp"
#include "headless/server_job.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "triggers/persistence.hpp"

namespace kestrin::headless {
namespace {

std::shared_ptr<spdlog::logger> poll_log() {
    return log::get(log::target::kHeadless);
}

// A missing list and an unparsable one both give an empty list, so a bad exclude list drops every
// exclusion instead of failing the trigger.
std::vector<std::string> string_list_or_empty(const std::optional<nlohmann::json>& value) {
    if (!value) return {};
    auto list = dashboard::parse_string_list(*value);
    return list ? std::move(*list) : std::vector<std::string>{};
}

// A trigger the dashboard already sent keeps its local id and creation time, so its row is
// updated in place: its firings and its {{seq}} counters survive every pass.
void keep_stored_identities(sqlite3* conn, std::vector<triggers::Trigger>& list) {
    for (auto& trigger : list) {
        if (!trigger.server_trigger_id) continue;
        auto stored = triggers::persistence::find_trigger_by_server_id(conn, *trigger.server_trigger_id);
        // Only a lookup that succeeded and found a row overrides. On a failed query or no row, the
        // fresh id and time from trigger_from_config stay.
        if (stored && *stored) {
            trigger.id = (*stored)->id;
            trigger.created_at = (*stored)->created_at;
        }
    }
}

}  // namespace

triggers::Trigger trigger_from_config(const dashboard::TriggerConfig& config) {
    triggers::Trigger t;
    // Each conversion draws a fresh id; keep_stored_identities replaces it for triggers already
    // stored.
    t.id = platform::Uuid::new_v4().to_string();
    t.name = config.name;
    t.watch_dir = config.watch_path;
    t.glob_pattern = config.glob_pattern;
    t.exclude_patterns = string_list_or_empty(config.exclude_patterns);
    t.destination_template = config.destination;
    t.protocol = config.protocol;
    t.host = config.host;
    t.username = config.username;
    t.private_key_path = config.private_key_path;
    // Only the low 16 bits are kept: 70000 (0x11170) becomes 4464 (0x1170).
    if (config.port) t.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*config.port) & 0xFFFFu);
    t.debounce_ms =
        config.debounce_seconds > 0 ? static_cast<std::uint64_t>(config.debounce_seconds) * 1000u : 0u;
    // Either of the two status words enables the trigger; any other status stores it disabled.
    t.enabled = config.status == "enabled" || config.status == "active";
    t.created_at = platform::now_rfc3339();
    t.updated_at = platform::now_rfc3339();
    t.server_trigger_id = config.id;
    return t;
}

std::vector<triggers::Trigger> convert_server_triggers(const std::vector<dashboard::TriggerConfig>& configs) {
    std::vector<triggers::Trigger> out;
    out.reserve(configs.size());
    for (const auto& c : configs) out.push_back(trigger_from_config(c));
    return out;
}

// Triggers without a server id are left out; the result is the keep-list for
// delete_stale_triggers.
std::vector<std::string> collect_server_trigger_ids(const std::vector<triggers::Trigger>& list) {
    std::vector<std::string> ids;
    for (const auto& t : list) {
        if (t.server_trigger_id) ids.push_back(*t.server_trigger_id);
    }
    return ids;
}

void sync_server_triggers(dashboard::DashboardClient& client, std::string_view agent_id,
                          triggers::TriggerWatcher& watcher, const db::AgentDb& db, std::stop_token stop) {
    auto log = poll_log();
    auto polled = client.poll_triggers(agent_id, stop);
    // Checked before the result, so a stop during the request ends the sync without logging the
    // failure it caused.
    if (stop.stop_requested()) return;
    if (!polled) {
        log->warn("Failed to poll triggers: {}", polled.error());
        return;
    }
    const std::size_t n = polled->size();
    log->info("Synced {} triggers from server", n);
    auto list = convert_server_triggers(*polled);

    auto conn = db.open_plain();
    // Without a connection, both the database and the watcher keep their previous triggers.
    if (!conn) return;
    keep_stored_identities(conn->get(), list);

    const auto ids = collect_server_trigger_ids(list);
    // An empty keep-list skips the stale delete, so an answer with no server ids leaves every
    // stored trigger in place.
    if (!ids.empty()) {
        if (auto deleted = triggers::persistence::delete_stale_triggers(conn->get(), ids); !deleted) {
            log->warn("Failed to delete stale triggers: {}", deleted.error());
        }
    }
    for (const auto& trigger : list) {
        if (auto saved = triggers::persistence::save_trigger(conn->get(), trigger); !saved) {
            log->warn("Failed to upsert trigger {}: {}", trigger.name, saved.error());
        }
    }
    // Cleared before the add, so an empty server list leaves the watcher with no triggers while
    // the database keeps its rows.
    watcher.clear_triggers();
    if (!list.empty()) {
        if (auto added = watcher.add_triggers(std::move(list)); !added) {
            log->warn("Failed to add triggers to watcher: {}", added.error());
        } else {
            log->info("File watcher updated with {} triggers", n);
        }
    }
}

bool config_poll_pass(const ConfigPollContext& ctx, const TaskSettings& settings, std::stop_token stop) {
    auto log = poll_log();
    // A shutdown begun during the sleep ends the loop before any request is made.
    if (ctx.queue.is_shutting_down()) {
        log->info("Shutdown in progress, skipping config poll (not starting new jobs)");
        log->info("Config poll task stopped");
        return false;
    }
    // Not enabled or not registered: this pass does nothing, and the loop goes on to the next
    // interval.
    if (!ctx.config.enabled || !ctx.config.is_registered()) return true;
    if (!ctx.db.still_held()) return false;

    auto built = dashboard::DashboardClient::create(ctx.config, settings.client_options);
    if (!built) {
        log->error("Failed to create HTTP client for poll: {}", built.error());
        // A client that cannot be built is tried again at the next interval.
        return true;
    }
    auto client = std::move(*built).with_agent_id(ctx.agent_id);

    sync_server_triggers(client, ctx.agent_id, ctx.watcher, ctx.db, stop);
    if (stop.stop_requested()) return false;
    // A folder found lost meanwhile has said so, and the agent's end is on the way: no job starts.
    if (!ctx.db.still_held()) return false;

    auto jobs = client.poll_config(stop);
    if (stop.stop_requested()) return false;
    if (!jobs) {
        log->warn("Config poll failed: {}", jobs.error());
        return true;
    }
    log->info("Received {} jobs from config poll", jobs->size());
    if (ctx.queue.is_shutting_down()) {
        log->info("Shutdown in progress, skipping {} queued jobs", jobs->size());
        log->info("Config poll task stopped");
        return false;
    }
    // Jobs run in order on this thread, so a long job delays the next poll.
    for (const auto& job : *jobs) {
        if (ctx.queue.is_shutting_down()) {
            log->info("Shutdown in progress, not starting job {}", job.id);
            // The pass still returns true; the next pass's first check sees the shutdown and ends
            // the loop.
            break;
        }
        log->info("Executing job: {} ({})", job.name, job.id);
        auto result = execute_server_job(client, job, settings.sleeper, stop, ctx.own_files);
        // A stop during the job ends the loop before its result is logged.
        if (stop.stop_requested()) return false;
        if (result) {
            log->info("Job {} completed successfully", job.id);
        } else {
            log->warn("Job {} failed: {}", job.id, result.error());
        }
    }
    return true;
}

void config_poll_loop(const ConfigPollContext& ctx, const TaskSettings& settings, std::stop_token stop) {
    for (;;) {
        // The wait comes first, so even the first pass follows a full interval. A false from
        // sleep, or a stop seen after it, ends the loop.
        if (!settings.sleep(seconds_to_wait(ctx.config.poll_interval_secs), stop) || stop.stop_requested()) {
            return;
        }
        if (!config_poll_pass(ctx, settings, stop)) return;
    }
}

BackgroundTask config_poll_task(ConfigPollContext ctx, TaskSettings settings) {
    // ctx and settings move into the lambda, so the references config_poll_loop takes live as long
    // as the task's body.
    return BackgroundTask([ctx = std::move(ctx), settings = std::move(settings)](std::stop_token stop) {
        config_poll_loop(ctx, settings, stop);
    });
}

}  // namespace kestrin::headless
