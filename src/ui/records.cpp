#include "ui/records.hpp"

#include <nlohmann/json.hpp>

namespace kestrin::ui {
namespace {

using nlohmann::ordered_json;

}  // namespace

std::string_view transfer_status_json(core::TransferStatus status) {
    switch (status) {
        case core::TransferStatus::queued:
            return "queued";
        case core::TransferStatus::running:
            return "running";
        case core::TransferStatus::paused:
            return "paused";
        case core::TransferStatus::completed:
            return "completed";
        case core::TransferStatus::failed:
            return "failed";
        case core::TransferStatus::dead_letter:
            return "deadletter";
    }
    return "queued";
}

ordered_json to_json(const jobs::Job& job) {
    ordered_json out = ordered_json::object();
    out["id"] = job.id;
    out["name"] = job.name;
    out["schedule"] = job.schedule;
    out["source"] = job.source;
    out["destination"] = job.destination;
    out["protocol"] = job.protocol;
    out["enabled"] = job.enabled;
    out["created_at"] = job.created_at;
    out["last_run_at"] = or_null(job.last_run_at);
    out["next_run_at"] = or_null(job.next_run_at);
    out["server_job_id"] = or_null(job.server_job_id);
    out["max_retries"] = job.max_retries;
    out["retry_backoff_ms"] = job.retry_backoff_ms;
    out["encryption_enabled"] = job.encryption_enabled;
    out["max_bandwidth_mbps"] = job.max_bandwidth_mbps;
    out["hooks"] = job.hooks ? core::to_json(*job.hooks) : ordered_json(nullptr);
    out["exclude_patterns"] = or_null(job.exclude_patterns);
    out["host"] = or_null(job.host);
    out["port"] = or_null(job.port);
    out["username"] = or_null(job.username);
    out["password"] = or_null(job.password);
    out["private_key_path"] = or_null(job.private_key_path);
    out["compression"] = job.compression;
    out["compression_level"] = or_null(job.compression_level);
    return out;
}

ordered_json to_json(const jobs::JobRun& run) {
    ordered_json out = ordered_json::object();
    out["id"] = run.id;
    out["job_id"] = run.job_id;
    out["status"] = jobs::job_run_status_text(run.status);
    out["started_at"] = run.started_at;
    out["completed_at"] = or_null(run.completed_at);
    out["error_message"] = or_null(run.error_message);
    return out;
}

ordered_json to_json(const core::TransferRecord& record) {
    ordered_json out = ordered_json::object();
    out["id"] = record.id;
    out["source"] = record.source;
    out["destination"] = record.destination;
    out["protocol"] = record.protocol;
    out["status"] = transfer_status_json(record.status);
    out["bytes_total"] = or_null(record.bytes_total);
    out["bytes_transferred"] = or_null(record.bytes_transferred);
    out["created_at"] = record.created_at;
    out["started_at"] = or_null(record.started_at);
    out["completed_at"] = or_null(record.completed_at);
    out["error_message"] = or_null(record.error_message);
    out["checksum"] = or_null(record.checksum);
    out["retry_count"] = record.retry_count;
    out["encryption_enabled"] = record.encryption_enabled;
    out["max_bandwidth_mbps"] = record.max_bandwidth_mbps;
    out["chunk_size"] = record.chunk_size;
    out["checkpoint_offset"] = or_null(record.checkpoint_offset);
    return out;
}

ordered_json to_json(const core::TransferStats& stats) {
    ordered_json out = ordered_json::object();
    out["total"] = stats.total;
    out["queued"] = stats.queued;
    out["running"] = stats.running;
    out["paused"] = stats.paused;
    out["completed"] = stats.completed;
    out["failed"] = stats.failed;
    out["dead_letter"] = stats.dead_letter;
    return out;
}

ordered_json to_json(const DashboardStatus& status) {
    ordered_json out = ordered_json::object();
    out["url"] = status.url;
    out["has_api_key"] = status.has_api_key;
    out["enabled"] = status.enabled;
    out["is_registered"] = status.is_registered;
    return out;
}

ordered_json to_json(const TelemetryStatus& status) {
    ordered_json out = ordered_json::object();
    out["enabled"] = status.enabled;
    out["endpoint"] = status.endpoint;
    return out;
}

ordered_json to_json(const RegistrationResult& result) {
    ordered_json out = ordered_json::object();
    out["agent_id"] = result.agent_id;
    out["success"] = result.success;
    return out;
}

std::string answer_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace kestrin::ui
