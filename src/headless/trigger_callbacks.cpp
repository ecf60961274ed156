#include "headless/trigger_callbacks.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/hooks.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "platform/log.hpp"

namespace kestrin::headless {
namespace {

constexpr std::string_view kInsertJob =
    "INSERT INTO jobs (id, name, schedule, source, destination, protocol, enabled, created_at, "
    "encryption_enabled, max_bandwidth_mbps, host, port, username, private_key_path, exclude_patterns, "
    "max_retries, retry_backoff_ms, hooks, server_job_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

}  // namespace

std::expected<void, std::string> create_one_shot_job(const std::filesystem::path& db_path,
                                                     const jobs::Job& job) {
    auto conn = db::open_plain_connection(db_path);
    if (!conn) return std::unexpected("Failed to open database: " + conn.error());

    std::optional<std::string> patterns;
    if (job.exclude_patterns) patterns = nlohmann::json(*job.exclude_patterns).dump();
    std::optional<std::string> hooks;
    if (job.hooks) hooks = core::to_json_text(*job.hooks);

    auto inserted =
        db::execute(conn->get(), kInsertJob, job.id, job.name, job.schedule, job.source, job.destination,
                    job.protocol, job.enabled, job.created_at, job.encryption_enabled, job.max_bandwidth_mbps,
                    job.host, job.port, job.username, job.private_key_path, patterns, job.max_retries,
                    job.retry_backoff_ms, hooks, job.server_job_id);
    if (!inserted) return std::unexpected("Failed to create job: " + inserted.error());
    log::get("kestrin_agent::headless")->info("Created oneShot job '{}' in database", job.name);
    return {};
}

void report_trigger_firing_task(dashboard::DashboardClient client, std::string trigger_id,
                                dashboard::TriggerFiringReport report, std::stop_token stop) {
    auto sent = client.report_trigger_firing(trigger_id, report, stop);
    if (!sent && !stop.stop_requested()) {
        log::get("kestrin_agent::headless")
            ->warn("Failed to report trigger firing to server: {}", sent.error());
    }
}

std::expected<void, std::string> on_trigger_fired(const dashboard::DashboardConfig& config,
                                                  const std::string& agent_id,
                                                  const dashboard::ClientOptions& options, TaskPool& pool,
                                                  std::string_view trigger_id, std::string_view matched_file,
                                                  std::uint64_t file_size, std::string_view status) {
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
            report_trigger_firing_task(std::move(*holder), std::move(id), std::move(report), stop);
        });
    return {};
}

triggers::JobCallback make_job_callback(std::filesystem::path db_path) {
    return [db_path = std::move(db_path)](const jobs::Job& job) { return create_one_shot_job(db_path, job); };
}

triggers::FiringCallback make_firing_callback(dashboard::DashboardConfig config, std::string agent_id,
                                              std::shared_ptr<TaskPool> pool,
                                              dashboard::ClientOptions options) {
    return [config = std::move(config), agent_id = std::move(agent_id), pool = std::move(pool),
            options = std::move(options)](std::string_view trigger_id, std::string_view /*trigger_name*/,
                                          std::string_view file_path, std::uint64_t file_size,
                                          std::string_view /*destination*/, std::string_view status) {
        return on_trigger_fired(config, agent_id, options, *pool, trigger_id, file_path, file_size, status);
    };
}

}  // namespace kestrin::headless
