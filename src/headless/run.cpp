#include "headless/run.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dashboard/client.hpp"
#include "dashboard/config_toml.hpp"
#include "db/connection.hpp"
#include "db/data_folder.hpp"
#include "headless/agent_session.hpp"
#include "headless/config_poll.hpp"
#include "headless/credentials.hpp"
#include "headless/cron_start.hpp"
#include "headless/heartbeat.hpp"
#include "headless/shutdown_timeout.hpp"
#include "headless/trigger_callbacks.hpp"
#include "headless/update_task.hpp"
#include "jobs/packing.hpp"
#include "platform/folders.hpp"
#include "platform/host.hpp"
#include "platform/interruptible_sleep.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/signals.hpp"
#include "platform/utf8.hpp"
#include "triggers/watcher.hpp"

namespace kestrin::headless {
namespace {

void log_counts_before(spdlog::logger& log, const core::TransferStatusCounts& c) {
    log.info("Step 4: Transfer status before shutdown wait:");
    log.info("  - Completed: {}", c.completed);
    log.info("  - Running: {} (will wait for completion)", c.running);
    log.info("  - Pending (queued/paused): {} (will not start)", c.pending);
    log.info("  - Failed: {}", c.failed);
}

void log_counts_after(spdlog::logger& log, const core::TransferStatusCounts& c) {
    log.info("Step 6: Final transfer status after shutdown wait:");
    log.info("  - Completed: {}", c.completed);
    log.info("  - Still running: {} (timed out)", c.running);
    log.info("  - Pending (not started): {}", c.pending);
    log.info("  - Failed: {}", c.failed);
}

// The graceful shutdown: new work refused, the watcher and the dashboard tasks stopped, then
// the wait for running transfers between two status counts, which ends by `waits_until` (the
// time-out from the stop's start). The closing line is the caller's.
void shut_down(spdlog::logger& log, AgentSession& session, BackgroundTask* heartbeat, BackgroundTask* poll,
               std::uint64_t timeout_secs, std::chrono::steady_clock::time_point waits_until) {
    core::TransferQueue& queue = session.queue();
    StopProgress& progress = session.progress();
    log.info("Step 1: Initiating graceful shutdown");
    queue.initiate_shutdown();

    log.info("Step 2: Stopping file watcher");
    progress.waiting_for([] { return std::string("the file watcher to stop"); }, std::nullopt);
    // Processing ends at once: nothing fires after this line. The session keeps the watcher
    // for the configuration poll, which may still call it until its thread has ended.
    static_cast<void>(session.stop_watcher());
    log.info("File watcher stopped");

    log.info("Step 3: Stopping background tasks");
    if (heartbeat) {
        log.info("Stopping heartbeat task");
        heartbeat->request_stop();
    }
    if (poll) {
        log.info("Stopping config poll task");
        poll->request_stop();
    }

    log_counts_before(log, queue.status_counts());

    log.info("Step 5: Waiting for running transfers to complete (timeout: {}s)", timeout_secs);
    progress.waiting_for(
        [&queue] { return std::to_string(queue.status_counts().running) + " running transfers to complete"; },
        waits_until);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        waits_until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    const std::size_t still_running = queue.wait_for_running(left);

    log_counts_after(log, queue.status_counts());
    if (still_running != 0) {
        log.warn("Shutdown timeout reached with {} transfers still running", still_running);
        log.warn("These transfers will be interrupted by process exit");
    } else {
        log.info("All running transfers completed before shutdown timeout");
    }
}

// The line that starts the shutdown names the signal received. A request that came from the
// options rather than a signal reads as Ctrl+C, the console's own way to ask for it.
const char* received_line(platform::ShutdownSignal signal) {
    switch (signal) {
        case platform::ShutdownSignal::terminate:
            return "Received SIGTERM, initiating graceful shutdown";
        case platform::ShutdownSignal::hangup:
            return "Received SIGHUP, initiating graceful shutdown";
        case platform::ShutdownSignal::interrupt:
        case platform::ShutdownSignal::none:
            break;
    }
    return "Received SIGINT (Ctrl+C), initiating graceful shutdown";
}

// The options' shutdown request, else the process's signals through `listener`.
std::expected<std::stop_token, std::string> listen_for_shutdown(
    const RunOptions& options, std::unique_ptr<platform::ShutdownListener>& listener) {
    if (options.listen_for_shutdown) return options.listen_for_shutdown();
    auto started = platform::ShutdownListener::start();
    if (!started) return std::unexpected(std::move(started.error()));
    listener = std::move(*started);
    return listener->token();
}

// Registration; the agent identifier when it succeeded, nothing when it failed (the client is
// then disabled), or the error that ends the run. A shutdown request cuts it short.
std::expected<std::optional<std::string>, std::string> register_with_dashboard(
    spdlog::logger& log, dashboard::DashboardClient& client, const dashboard::DashboardConfig& dash_config,
    const std::stop_token& stop) {
    log.info("Registering with dashboard...");
    auto registered = client.register_agent(stop);
    dashboard::DashboardConfig updated = dash_config;
    if (!registered) {
        log.warn("Failed to register with dashboard: {}", registered.error());
        log.warn("Continuing without dashboard connection...");
        updated.enabled = false;
        client.update_config(updated);
        return std::nullopt;
    }
    log.info("Registered successfully: agent_id={}", registered->agent_id);
    updated.api_key = registered->api_key;
    updated.enabled = true;
    client.update_config(updated);
    if (auto saved = save_agent_credentials(registered->agent_id, registered->api_key); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return registered->agent_id;
}

// The run's own state beside its session. What the session's threads use is the session's
// (the data folder, the database connection, the queue, the watcher, the firing reports' pool);
// `ending`, which a lost folder requests from those threads, is declared before the session
// and so outlives them. An early return anywhere in the start-up drops the session first: its
// threads are joined, then what they borrowed goes.
struct HeadlessAgent {
    std::filesystem::path db_path;
    std::optional<dashboard::DashboardClient> client;
    std::optional<std::string> agent_id;
    BackgroundTask* heartbeat = nullptr;  // held by the session
    BackgroundTask* poll = nullptr;
    // The agent ends when asked to, or when its data folder is found to be no longer the one it
    // holds (moved or replaced): `ending` is requested either way.
    std::stop_source ending;
    AgentSession session{log::target::kHeadless};  // last: it goes first
};

// The storage: the data folder held, the database, the queue and the cron scheduler.
std::expected<void, std::string> start_storage(spdlog::logger& log, const HeadlessConfig& config,
                                               const RunOptions& options, HeadlessAgent& agent) {
    log.info("Starting Kestrin agent in headless mode");
    log.info("Dashboard URL: {}", dashboard::loggable_url(config.dashboard_url));
    agent.db_path = headless_db_path(config);
    // The folder is this agent's alone before anything reads or writes it: a second agent on it
    // would run every job a second time.
    auto held = db::hold_data_folder(agent.db_path);
    if (!held) {
        if (held.error().in_use) log.error("{}", held.error().text);
        return std::unexpected(std::move(held.error().text));
    }
    AgentSession& session = agent.session;
    // Every connection from now on goes through the held folder, which ends the agent once its
    // path no longer leads there.
    session.data_folder().hold(agent.db_path.parent_path(), std::move(*held), log::target::kHeadless,
                               [&agent](const std::string&) { agent.ending.request_stop(); });
    // No job writes over the agent's own files, whatever name it gives them.
    session.own_files().add_data_folder(agent.db_path.parent_path());
    session.own_files().add_config_file(dashboard::config_toml_path());
    jobs::remove_packing_leftovers(agent.db_path.parent_path());
    log.info("Initializing database at {}", platform::to_utf8_lossy(agent.db_path.native()));
    // A damaged file, or another program's, is named and refused before anything runs on it.
    auto conn = session.data_folder().open_checked();
    if (!conn) return std::unexpected(std::move(conn.error()));
    session.keep_connection(std::move(*conn));
    log.info("Database initialized");

    // The queue is the session's from its start; from here on it is in use.
    log.info("Transfer queue initialized");
    const CronStarter start_cron = options.start_cron ? options.start_cron : default_cron_starter();
    session.add("cron scheduler", start_cron(session.data_folder(), session.queue(), session.own_files()));
    log.info("Cron scheduler started");
    return {};
}

// The folder watcher, on a second connection.
std::expected<void, std::string> start_watcher(spdlog::logger& log, const HeadlessConfig& config,
                                               HeadlessAgent& agent) {
    std::string agent_name = config.agent_name ? *config.agent_name : platform::host_name();
    // The watcher keeps this connection for good: it must be the held folder's agent.db.
    auto conn = agent.session.data_folder().open();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto created =
        triggers::TriggerWatcher::create(std::move(*conn), std::move(agent_name), agent.session.own_files());
    if (!created) return std::unexpected("Failed to initialize file watcher: " + created.error());
    agent.session.keep_watcher(std::move(*created));
    log.info("File watcher started");
    return {};
}

// The dashboard client, and registration only with a key and automatic registration on.
std::expected<void, std::string> connect_dashboard(spdlog::logger& log, const HeadlessConfig& config,
                                                   const TaskSettings& tasks, const std::stop_token& stop,
                                                   HeadlessAgent& agent) {
    dashboard::DashboardConfig dash_config;
    dash_config.url = config.dashboard_url;
    dash_config.api_key = config.api_key;
    auto built = dashboard::DashboardClient::create(dash_config, tasks.client_options);
    if (!built) return std::unexpected("Failed to create dashboard client: " + built.error());
    agent.client.emplace(std::move(*built));

    if (config.auto_register && config.api_key) {
        auto registered = register_with_dashboard(log, *agent.client, dash_config, stop);
        if (!registered) return std::unexpected(std::move(registered.error()));
        agent.agent_id = std::move(*registered);
    }
    return {};
}

// The snapshot, the callbacks and the two dashboard tasks, for a registered agent.
void start_dashboard_tasks(spdlog::logger& log, const TaskSettings& tasks, HeadlessAgent& agent) {
    const dashboard::DashboardConfig snapshot = agent.client->config();
    if (!agent.agent_id) {
        log.info("Dashboard not registered, skipping heartbeat");
        return;
    }
    AgentSession& session = agent.session;
    // The pool goes with the session's threads, after the close has stopped the watcher that
    // reports through it.
    platform::TaskPool& report_pool = *session.add("firing reports", make_firing_report_pool());
    triggers::TriggerWatcher& watcher = *session.watcher();
    watcher.set_job_callback(make_job_callback(session.data_folder()));
    watcher.set_firing_callback(
        make_firing_callback(snapshot, *agent.agent_id, report_pool, tasks.client_options));
    log.info("Trigger watcher callbacks registered");

    log.info("Starting heartbeat task (interval: {}s)", snapshot.heartbeat_interval_secs);
    agent.heartbeat = &session.add("heartbeat", heartbeat_task(snapshot, session.queue(), tasks));
    log.info("Starting config poll task (interval: {}s)", snapshot.poll_interval_secs);
    agent.poll = &session.add(
        "config poll", config_poll_task(ConfigPollContext{snapshot, *agent.agent_id, session.data_folder(),
                                                          session.queue(), watcher, &session.own_files()},
                                        tasks));
}

// Waits for the shutdown request (or the loss of the data folder, which logged its own line);
// the shutdown's time-out, read before the wait.
std::uint64_t wait_until_shutdown(spdlog::logger& log, const RunOptions& options,
                                  const std::expected<std::stop_token, std::string>& shutdown,
                                  const platform::ShutdownListener* listener, HeadlessAgent& agent) {
    log.info("Headless agent running. Press Ctrl+C to stop.");
    const std::uint64_t timeout_secs =
        options.shutdown_timeout_secs ? options.shutdown_timeout_secs() : shutdown_timeout_from_env();
    if (options.on_running) options.on_running(agent.session.queue());
    if (shutdown) {
        platform::wait_for_stop(agent.ending.get_token());
        if (!agent.session.data_folder().lost())
            log.info(received_line(listener ? listener->signal() : platform::ShutdownSignal::interrupt));
    } else {
        log.error("Error waiting for shutdown signal: {}", shutdown.error());
    }
    return timeout_secs;
}

}  // namespace

std::filesystem::path headless_db_path(const HeadlessConfig& config) {
    return db::db_file_in(db::headless_data_dir(config.data_dir));
}

std::expected<void, std::string> run_headless(HeadlessConfig config, RunOptions options) {
    auto log = log::get(log::target::kHeadless);
    // From here on a shutdown request is noticed, the start-up's included.
    std::unique_ptr<platform::ShutdownListener> listener;
    const std::expected<std::stop_token, std::string> shutdown = listen_for_shutdown(options, listener);
    HeadlessAgent agent;
    // The shutdown request ends the agent; so does the loss of its data folder, start-up included.
    const std::stop_callback end_when_asked(shutdown ? *shutdown : std::stop_token(),
                                            [&agent] { agent.ending.request_stop(); });
    const std::stop_token stop = agent.ending.get_token();
    // A stop signal after the first says what the stop still waits for.
    if (listener) agent.session.take_listener(std::move(listener));
    if (auto started = start_storage(*log, config, options, agent); !started) return started;
    if (auto started = start_watcher(*log, config, agent); !started) return started;
    remove_abandoned_credential_writes();
    if (auto started = connect_dashboard(*log, config, options.tasks, stop, agent); !started) return started;
    start_dashboard_tasks(*log, options.tasks, agent);

    // The update check runs beside the agent until the end.
    agent.session.add("update check",
                      update_check_task(config.dashboard_url, options.tasks.client_options.ca_file));
    const std::uint64_t timeout_secs =
        wait_until_shutdown(*log, options, shutdown, agent.session.listener(), agent);

    // The whole shutdown is bounded from here: the time-out for the running transfers, then a
    // short grace for the threads to end once asked.
    const auto began = std::chrono::steady_clock::now();
    const auto waits_until = began + shutdown_wait(timeout_secs);
    const auto ends_by = waits_until + kShutdownGrace;
    shut_down(*log, agent.session, agent.heartbeat, agent.poll, timeout_secs, waits_until);
    // The work still going is stopped: every thread is asked at once, then waited for within a
    // short grace, no longer.
    const SessionOutcome closed =
        agent.session.close(std::min(ends_by, std::chrono::steady_clock::now() + kShutdownGrace));
    // A later signal's line, if one is being written, comes before the closing line, and no
    // line comes after it.
    agent.session.stop_reporting_later_signals();
    log->info("Headless agent stopped gracefully");
    const std::optional<std::string> lost = agent.session.data_folder().lost();
    if (!closed.all_stopped()) {
        // The process ends without the destructors: the folder's record is emptied first, so
        // that it never names a process that is gone.
        agent.session.data_folder().clear_record();
        if (!options.on_threads_left) platform::end_process_with_threads_running(lost ? 1 : 0);
        options.on_threads_left(closed.still_running);
    }
    // An agent whose folder was taken from it ends as a failed run does.
    if (lost) return std::unexpected(*lost);
    return {};
}

}  // namespace kestrin::headless
