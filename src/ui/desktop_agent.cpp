#include "ui/desktop_agent.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/data_folder.hpp"
#include "headless/cron_start.hpp"
#include "headless/job_runs_in_flight.hpp"
#include "headless/shutdown_timeout.hpp"
#include "headless/update_task.hpp"
#include "jobs/packing.hpp"
#include "jobs/persistence.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/stoppable_thread.hpp"
#include "platform/time.hpp"
#include "ui/app_db.hpp"
#include "ui/dashboard_settings.hpp"
#include "ui/progress_emitter.hpp"

namespace kestrin::ui {
namespace {

using headless::JobRunsInFlight;
using headless::kEndedDuringRunText;

constexpr std::string_view kTarget = log::target::kAgent;

// The runs of one agent.db, stored as failed together: one transaction, one write to disk, so
// that fifty of them take no longer than one.
void store_failed_runs(const std::optional<std::filesystem::path>& data_dir, std::vector<jobs::JobRun> runs,
                       db::DataFolder& folder) {
    const std::string completed_at = platform::now_rfc3339();
    for (auto& run : runs) {
        run.status = jobs::JobRunStatus::failed;
        run.completed_at = completed_at;
        run.error_message = std::string(kEndedDuringRunText);
    }
    // Through the folder held; a folder that nobody holds (a test's) by its name.
    auto conn = folder.held() ? folder.open() : db::get_connection(data_dir);
    std::expected<std::vector<std::expected<void, std::string>>, std::string> stored =
        std::unexpected(conn ? std::string() : conn.error());
    if (conn) stored = jobs::persistence::insert_job_runs(conn->get(), runs);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string why = !stored        ? stored.error()
                                : (*stored)[i] ? std::string()
                                               : (*stored)[i].error();
        if (!why.empty()) {
            log::get(kTarget)->error("Failed to store the unfinished run {} of job {}: {}", runs[i].id,
                                     runs[i].job_id, why);
            continue;
        }
        log::get(kTarget)->warn("Job run {} of job {} stored as failed: the program ended during it",
                                runs[i].id, runs[i].job_id);
    }
}

// The runs that outlived the end are stored as failed; the copy's own end then stores nothing.
// None is stored in a folder the program no longer holds.
void store_unfinished_runs(std::vector<JobRunsInFlight::Unfinished> unfinished, db::DataFolder& folder) {
    if (unfinished.empty() || !folder.still_held()) return;
    std::map<std::optional<std::filesystem::path>, std::vector<jobs::JobRun>> by_folder;
    for (auto& [run, data_dir] : unfinished) by_folder[data_dir].push_back(std::move(run));
    for (auto& [data_dir, runs] : by_folder) store_failed_runs(data_dir, std::move(runs), folder);
}

}  // namespace

struct DesktopAgent::Parts {
    std::mutex mutex;
    bool stopped = false;
    std::optional<headless::SessionOutcome> outcome;
    platform::StoppableThread* start_up = nullptr;  // held by the session
    // The start-up thread uses the agent until its body returns: the agent does not go before.
    std::condition_variable start_up_changed;
    bool start_up_ended = false;
    // Says the start-up's end as the body is left, however it is left.
    struct EndOfStartUp {
        Parts& parts;
        ~EndOfStartUp() {
            std::lock_guard lock(parts.mutex);
            parts.start_up_ended = true;
            parts.start_up_changed.notify_all();
        }
    };
};

DesktopAgent::DesktopAgent(std::shared_ptr<AppState> state, AppHandle& app, DesktopAgentOptions options)
    : state_(std::move(state)), app_(&app), options_(std::move(options)), parts_(new Parts) {
    std::lock_guard lock(parts_->mutex);
    parts_->start_up = &state_->session->start("start-up", [this](std::stop_token stop) {
        const Parts::EndOfStartUp end_of_start_up{*parts_};
        try {
            start_up(stop);
        } catch (const std::exception& e) {
            options_.fail(e.what());
        }
    });
}

DesktopAgent::~DesktopAgent() {
    static_cast<void>(stop());
    // A step that did not stop within the bound still runs on the start-up thread, with this
    // agent's options: the agent waits for it rather than going under it. The program itself
    // never gets here then; it ends without its destructors.
    std::unique_lock lock(parts_->mutex);
    parts_->start_up_changed.wait(lock, [this] { return parts_->start_up_ended; });
}

void DesktopAgent::start_up(std::stop_token stop) {
    headless::AgentSession& session = *state_->session;
    // agent.db opened (folder and schema made) before any command can rely on it; it stays
    // open until the steps are done.
    auto connection = open_app_db_at_start(*app_);
    if (!connection) return options_.fail(connection.error());
    // Each later part is made only while the agent is not stopping, under the lock stop() takes.
    const auto while_running = [this, &stop](auto&& make) {
        std::lock_guard lock(parts_->mutex);
        if (parts_->stopped || stop.stop_requested()) return false;
        make();
        return true;
    };
    // The progress emitter, before the registration: the window answers at once, so a run may
    // start while the registration waits, and its updates must reach the page. It borrows the
    // application, which outlives the session's threads.
    if (!while_running(
            [&] { session.add("progress emitter", start_progress_emitter(*app_, state_->queue)); }))
        return;
    // The self-registration, waited for; its outcome does not matter here. What a write of
    // config.toml killed half-way left is cleared first.
    remove_abandoned_config_writes(*app_);
    static_cast<void>(ensure_self_registered(*app_, options_.client_options, stop));
    if (stop.stop_requested()) return;
    // The tray, built by the shell on its main thread.
    if (options_.setup_tray) {
        auto tray = options_.setup_tray(stop);
        if (stop.stop_requested()) return;
        if (!tray) return options_.fail(tray.error());
    }
    // The cron scheduler on the same agent.db.
    const auto data_dir = app_->local_data_dir();
    if (!data_dir) return options_.fail("Failed to get app local data dir");
    // No job writes over the agent's own files, whatever name it gives them.
    session.own_files().add_data_folder(*data_dir);
    session.own_files().add_config_file(agent_config_path(*app_));
    jobs::remove_packing_leftovers(*data_dir);
    const headless::CronStarter start_cron =
        options_.start_cron ? options_.start_cron : headless::default_cron_starter();
    // Through the folder the program holds; a handle that holds none (a test's) by its name.
    db::DataFolder* folder = app_->data_folder();
    const db::AgentDb db = folder ? db::AgentDb(*folder) : db::AgentDb(db::db_file_in(*data_dir));
    if (!while_running(
            [&] { session.add("cron scheduler", start_cron(db, session.queue(), session.own_files())); }))
        return;
    log::get(kTarget)->info("Cron scheduler started");
    // The one-time update check.
    auto check =
        options_.update_check ? options_.update_check : [url = options_.update_url](std::stop_token s) {
            headless::desktop_update_check(url, s);
        };
    static_cast<void>(while_running([&] { session.start("update check", std::move(check)); }));
    // The connection opened first closes here.
}

headless::SessionOutcome DesktopAgent::stop() {
    {
        std::lock_guard lock(parts_->mutex);
        if (parts_->stopped) return parts_->outcome.value_or(headless::SessionOutcome{});
        parts_->stopped = true;
    }
    headless::AgentSession& session = *state_->session;
    const std::uint64_t secs = options_.shutdown_timeout_secs.value_or(headless::shutdown_timeout_from_env());
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + headless::shutdown_wait(secs);
    const auto ends_by = deadline + headless::kShutdownGrace;
    parts_->start_up->request_stop();
    // Work still going gets the time-out to end: the page's runs, with their rows, and the
    // scheduler's copies in the queue.
    JobRunsInFlight& in_flight = session.runs_in_flight();
    session.progress().waiting_for(
        [this] {
            return std::to_string(state_->queue.status_counts().running) +
                   " running transfers and the job runs started from the page to end";
        },
        deadline);
    static_cast<void>(in_flight.wait_idle_until(deadline));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    static_cast<void>(state_->queue.wait_for_running(left));
    // The deadline: the runs still going become the end's to store, and everything still
    // running is asked to stop now, all at once, so that the threads wind down within the grace
    // while those rows are written.
    std::vector<JobRunsInFlight::Unfinished> unfinished = in_flight.take_all();
    const auto release_by = std::min(ends_by, std::chrono::steady_clock::now() + headless::kShutdownGrace);
    session.request_stop();
    store_unfinished_runs(std::move(unfinished), session.data_folder());
    // A run that ended first is writing its own row: a short write, not cut short. Everything
    // else is waited for within the grace.
    static_cast<void>(in_flight.wait_idle_until(release_by));
    headless::SessionOutcome outcome = session.close(release_by);
    std::lock_guard lock(parts_->mutex);
    parts_->outcome = outcome;
    return outcome;
}

}  // namespace kestrin::ui
