/*
 * Builds the JSON bodies of the four report types. Three small helpers choose how an absent value
 * appears: `count_or_null` sends a missing count as null, `finite_or_null` turns NaN or infinity
 * into null, and `put_if` leaves out a key whose optional is empty. Three bodies use
 * nlohmann::json, which keeps its keys sorted. The trigger firing body uses ordered_json, so its
 * keys go out in the order this function inserts them.
 */
#include "dashboard/reports.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kestrin::dashboard {
namespace {

using nlohmann::json;

// Counts stay unsigned 64-bit JSON numbers; an absent count is sent as null, not left out.
json count_or_null(const std::optional<std::uint64_t>& n) {
    return n ? json(*n) : json(nullptr);
}

// JSON has no literal for NaN or infinity, so those values are sent as null.
json finite_or_null(double d) {
    return std::isfinite(d) ? json(d) : json(nullptr);
}

// Works for both json and ordered_json; when the optional is empty the key is never created.
template <typename Json, typename T>
void put_if(Json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

}  // namespace

// All six keys are always present; only the two byte counts can be null.
json to_json(const CreateTransferReport& r) {
    json j = json::object();
    j["source"] = r.source;
    j["destination"] = r.destination;
    j["protocol"] = r.protocol;
    j["status"] = r.status;
    j["bytesTotal"] = count_or_null(r.bytes_total);
    j["bytesTransferred"] = count_or_null(r.bytes_transferred);
    return j;
}

json to_json(const JobRunUpdate& u) {
    json j = json::object();
    j["status"] = u.status;
    // errorMessage and bytesTransferred appear only when set; status is always sent.
    put_if(j, "errorMessage", u.error_message);
    put_if(j, "bytesTransferred", u.bytes_transferred);
    return j;
}

json to_json(const TransferUpdate& u) {
    json j = json::object();
    j["status"] = u.status;
    put_if(j, "bytesTransferred", u.bytes_transferred);
    put_if(j, "bytesTotal", u.bytes_total);
    put_if(j, "errorMessage", u.error_message);
    // Three states per float: absent means no key, a NaN value means "throughputMbps": null, and a
    // finite value means the number.
    if (u.throughput_mbps) j["throughputMbps"] = finite_or_null(*u.throughput_mbps);
    put_if(j, "latencyMs", u.latency_ms);
    if (u.packet_loss_percent) j["packetLossPercent"] = finite_or_null(*u.packet_loss_percent);
    if (u.cpu_usage_percent) j["cpuUsagePercent"] = finite_or_null(*u.cpu_usage_percent);
    put_if(j, "memoryUsageMb", u.memory_usage_mb);
    put_if(j, "optimizationsApplied", u.optimizations_applied);
    put_if(j, "optimizationRationale", u.optimization_rationale);
    // A present but empty list still sends "manualOverrides": []; only an absent list leaves the
    // key out.
    if (u.manual_overrides) {
        json list = json::array();
        for (const auto& e : *u.manual_overrides) {
            json entry = json::object();
            entry["action"] = e.action;
            entry["reason"] = e.reason;
            // In each entry only "rule" is optional; action, reason and timestamp are always
            // written.
            put_if(entry, "rule", e.rule);
            entry["timestamp"] = e.timestamp;
            list.push_back(std::move(entry));
        }
        j["manualOverrides"] = std::move(list);
    }
    return j;
}

// The insertion order below is the wire order: matchedFile, fileSize, jobId, jobRunId, status,
// errorMessage, with absent fields skipped.
nlohmann::ordered_json to_json(const TriggerFiringReport& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["matchedFile"] = r.matched_file;
    put_if(j, "fileSize", r.file_size);
    put_if(j, "jobId", r.job_id);
    put_if(j, "jobRunId", r.job_run_id);
    j["status"] = r.status;
    put_if(j, "errorMessage", r.error_message);
    return j;
}

}  // namespace kestrin::dashboard
