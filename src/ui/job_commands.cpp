#include "ui/job_commands.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "headless/job_runs_in_flight.hpp"
#include "jobs/executor.hpp"
#include "jobs/persistence.hpp"
#include "jobs/scheduler.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "ui/app_db.hpp"
#include "ui/command_log.hpp"
#include "ui/records.hpp"

namespace kestrin::ui {
namespace {

using headless::JobRunsInFlight;
using headless::kEndedDuringRunText;

std::expected<jobs::JobScheduler, std::string> open_scheduler(const AppState& state, const AppHandle& app) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(db::connection_failure_text(conn.error()));
    return jobs::JobScheduler::over(std::move(*conn), state.queue);
}

jobs::Job job_from(const NewJob& args) {
    jobs::Job job;
    job.id = platform::Uuid::new_v4().to_string();
    job.name = args.name;
    job.schedule = args.schedule;
    job.source = args.source;
    job.destination = args.destination;
    job.protocol = args.protocol;
    job.enabled = true;
    job.created_at = platform::now_rfc3339();
    // Retries, back-off, encryption and bandwidth keep the job's own defaults.
    job.compression = "none";
    return job;
}

// Loads the job on a connection of its own, closed before the run starts.
std::expected<jobs::Job, std::string> load_job(const AppHandle& app, const std::string& id) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(db::connection_failure_text(conn.error()));
    auto job = jobs::persistence::get_job(conn->get(), id);
    if (!job) return std::unexpected(std::move(job.error()));
    if (!*job) return std::unexpected(fmt::format("Job {} not found", id));
    return std::move(**job);
}

// A fault inside the run is a failed run, as it is for the cron scheduler: the executor
// turns it into the run's error, recorded, not lost. Unlike the scheduler's runs, a run asked
// for from the page runs the job's own hooks (none when its `hooks` column is empty or
// unreadable).
std::expected<std::string, std::string> execute(const jobs::Job& job, const AppState& state,
                                                std::stop_token stop) {
    jobs::ExecutorOptions options;
    options.stop = std::move(stop);
    options.own_files = &state.own_files;
    const std::optional<core::JobHooks> hooks = job.hooks;
    return jobs::execute_job(job, state.queue, hooks, options);
}

}  // namespace

std::expected<std::vector<jobs::Job>, std::string> list_jobs(const AppState& state, const AppHandle& app) {
    commands_logger()->info("Listing scheduled jobs");
    auto scheduler = open_scheduler(state, app);
    if (!scheduler) return std::unexpected(std::move(scheduler.error()));
    return scheduler->list_jobs();
}

std::expected<std::string, std::string> list_jobs_text(const AppState& state, const AppHandle& app) {
    auto jobs = list_jobs(state, app);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    std::string text = "[";
    for (std::size_t i = 0; i < jobs->size(); ++i) {
        if (i > 0) text += ',';
        append_json(text, (*jobs)[i]);
    }
    text += ']';
    return text;
}

std::expected<std::string, std::string> create_job(const AppState& state, const AppHandle& app,
                                                   const NewJob& args) {
    commands_logger()->info("Creating scheduled job: {}", args.name);
    auto scheduler = open_scheduler(state, app);
    if (!scheduler) return std::unexpected(std::move(scheduler.error()));
    const jobs::Job job = job_from(args);
    if (auto stored = scheduler->create_job(job); !stored) return std::unexpected(std::move(stored.error()));
    commands_logger()->info("Scheduled job created successfully: {}", job.id);
    return job.id;
}

std::expected<void, std::string> delete_job(const AppState& state, const AppHandle& app,
                                            const std::string& id) {
    commands_logger()->info("Deleting scheduled job: {}", id);
    auto scheduler = open_scheduler(state, app);
    if (!scheduler) return std::unexpected(std::move(scheduler.error()));
    return scheduler->delete_job(id);
}

std::expected<void, std::string> toggle_job(const AppState& /*state*/, const AppHandle& app,
                                            const std::string& id, bool enabled) {
    commands_logger()->info("Toggling scheduled job {}: enabled={}", id, enabled);
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(db::connection_failure_text(conn.error()));
    if (auto updated = jobs::persistence::set_job_enabled(conn->get(), id, enabled); !updated) {
        commands_logger()->error("Failed to toggle job: {}", updated.error());
        return std::unexpected(fmt::format("Failed to toggle job: {}", updated.error()));
    }
    commands_logger()->info("Job {} toggled to enabled={}", id, enabled);
    return {};
}

std::expected<std::string, std::string> run_job_now(const AppState& state, const AppHandle& app,
                                                    const std::string& id, std::stop_token stop) {
    commands_logger()->info("Running scheduled job immediately: {}", id);
    auto job = load_job(app, id);
    if (!job) return std::unexpected(std::move(job.error()));

    // The stored job with its packing, as the cron scheduler runs it, and its own hooks.
    jobs::JobRun run;
    run.started_at = platform::now_rfc3339();
    run.id = platform::Uuid::new_v4().to_string();
    run.job_id = id;
    // Known while it goes, so that the program's end can store it when it has not ended by then;
    // the end waits for the row of a run that ended first.
    JobRunsInFlight& in_flight = state.session->runs_in_flight();
    // A Run Now that comes once the end has stored the runs going does not start.
    if (!in_flight.begin(run, app.local_data_dir())) return std::unexpected(std::string(kEndedDuringRunText));
    auto outcome = execute(*job, state, std::move(stop));  // never throws
    if (!in_flight.finish(run.id)) return std::unexpected(std::string(kEndedDuringRunText));
    const JobRunsInFlight::Storing storing(in_flight, run.id);
    run.completed_at = platform::now_rfc3339();
    run.status = outcome ? jobs::JobRunStatus::success : jobs::JobRunStatus::failed;
    if (!outcome) run.error_message = outcome.error();
    // The row goes only to the folder the program holds: open_app_db refuses any other.
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(db::connection_failure_text(conn.error()));
    if (auto stored = jobs::persistence::insert_job_run(conn->get(), run); !stored)
        return std::unexpected(std::move(stored.error()));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return run.id;
}

std::expected<std::vector<jobs::JobRun>, std::string> get_job_history(const AppState& state,
                                                                      const AppHandle& app,
                                                                      const std::string& id) {
    commands_logger()->info("Getting job history for: {}", id);
    auto scheduler = open_scheduler(state, app);
    if (!scheduler) return std::unexpected(std::move(scheduler.error()));
    return scheduler->get_job_history(id);
}

}  // namespace kestrin::ui
