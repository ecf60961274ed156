/*
 * Carries out the two firing callbacks. One inserts the fired job into agent.db on a fresh
 * connection and sorts a failure into lasting or passing. The other builds a dashboard client at
 * once and posts the report to a bounded pool. The make_ functions bind the database, config,
 * agent id and client options into these callables. The pool is only referenced, so it has to
 * outlive every call of the callback.
 */
#include "headless/trigger_callbacks.hpp"

#include <sqlite3.h>

#include <utility>

#include "jobs/persistence.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::headless {

std::unique_ptr<platform::TaskPool> make_firing_report_pool() {
    return std::make_unique<platform::TaskPool>(kFiringReportThreads, [](std::string_view what) {
        log::get(log::target::kHeadless)->error("Background task error: {}", what);
    });
}

std::expected<void, triggers::JobStoreFailure> create_one_shot_job(const db::AgentDb& db,
                                                                   const jobs::Job& job) {
    auto conn = db.open_plain();
    // A folder found lost is a lasting failure: it is built from the text alone, unlike the
    // passing failures below, which pass true.
    if (!conn && db.lost())
        return std::unexpected(triggers::JobStoreFailure(std::string(kFolderNotHeldText)));
    // An open that fails now (no descriptor left in a flood, say) may succeed later.
    if (!conn)
        return std::unexpected(triggers::JobStoreFailure("Failed to open database: " + conn.error(), true));

    auto inserted = jobs::persistence::insert_triggered_job(conn->get(), job);
    if (!inserted) {
        // The extended result code is cut to its primary code. For example, SQLITE_BUSY_SNAPSHOT
        // (517) & 0xff = 5, which is SQLITE_BUSY, so it counts as a passing failure just as the
        // plain code would.
        const int code = sqlite3_errcode(conn->get()) & 0xff;
        return std::unexpected(triggers::JobStoreFailure("Failed to create job: " + inserted.error(),
                                                         code == SQLITE_BUSY || code == SQLITE_LOCKED));
    }
    log::get(log::target::kHeadless)->info("Created oneShot job '{}' in database", job.name);
    return {};
}

void report_trigger_firing_task(dashboard::DashboardClient client, std::string trigger_id,
                                dashboard::TriggerFiringReport report, std::stop_token stop) {
    auto sent = client.report_trigger_firing(trigger_id, report, stop);
    // Once the stop token fires, a failed send is expected, so only failures during a run that is
    // still going are logged.
    if (!sent && !stop.stop_requested()) {
        log::get(log::target::kHeadless)->warn("Failed to report trigger firing to server: {}", sent.error());
    }
}

std::expected<void, std::string> on_trigger_fired(const dashboard::DashboardConfig& config,
                                                  const std::string& agent_id,
                                                  const dashboard::ClientOptions& options,
                                                  platform::TaskPool& pool, std::string_view trigger_id,
                                                  std::string_view matched_file, std::uint64_t file_size,
                                                  std::string_view status) {
    // Building the client here, before the post, returns a bad dashboard setting to the watcher at
    // once instead of losing it inside the pool.
    auto built = dashboard::DashboardClient::create(config, options);
    if (!built) return std::unexpected("Failed to create dashboard client: " + built.error());
    auto client = std::move(*built).with_agent_id(agent_id);

    dashboard::TriggerFiringReport report;
    report.matched_file = std::string(matched_file);
    report.file_size = file_size;
    report.status = std::string(status);

    // std::function needs a copyable callable: the client goes in through a shared holder.
    auto holder = std::make_shared<dashboard::DashboardClient>(std::move(client));
    pool.post(
        [holder, id = std::string(trigger_id), report = std::move(report)](std::stop_token stop) mutable {
            // The job runs once, so it may move the client out of the shared holder and the id and
            // report out of its own captures, which is why the lambda is mutable.
            report_trigger_firing_task(std::move(*holder), std::move(id), std::move(report), stop);
        });
    return {};
}

triggers::JobCallback make_job_callback(db::AgentDb db) {
    return [db = std::move(db)](const jobs::Job& job) { return create_one_shot_job(db, job); };
}

triggers::FiringCallback make_firing_callback(dashboard::DashboardConfig config, std::string agent_id,
                                              platform::TaskPool& pool, dashboard::ClientOptions options) {
    // The pool is captured by reference and the rest by value; the trigger's name and destination
    // are not part of the report and are dropped.
    return [config = std::move(config), agent_id = std::move(agent_id), &pool, options = std::move(options)](
               std::string_view trigger_id, std::string_view /*trigger_name*/, std::string_view file_path,
               std::uint64_t file_size, std::string_view /*destination*/, std::string_view status) {
        return on_trigger_fired(config, agent_id, options, pool, trigger_id, file_path, file_size, status);
    };
}

}  // namespace kestrin::headless
