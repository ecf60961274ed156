#pragma once
// What the agent reports about the dashboard's jobs: the job run, the transfer and its
// updates, and trigger firings. Byte counts stay 64-bit end to end.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::dashboard {

// Body of create_transfer; absent byte counts are sent as null.
struct CreateTransferReport {
    std::string source{};
    std::string destination{};
    std::string protocol{};
    std::string status{};
    std::optional<std::uint64_t> bytes_total{};
    std::optional<std::uint64_t> bytes_transferred{};
};

// Body of update_job_run; absent fields are left out.
struct JobRunUpdate {
    std::string status{};
    std::optional<std::string> error_message{};
    std::optional<std::uint64_t> bytes_transferred{};
};

struct OptimizationEntry {
    std::string action{};
    std::string reason{};
    std::string timestamp{};
    std::optional<std::string> rule{};
};

// Body of update_transfer; absent fields are left out, a float that is not finite is null.
struct TransferUpdate {
    std::string status{};
    std::optional<std::uint64_t> bytes_transferred{};
    std::optional<std::uint64_t> bytes_total{};
    std::optional<std::string> error_message{};
    std::optional<double> throughput_mbps{};
    std::optional<std::uint64_t> latency_ms{};
    std::optional<double> packet_loss_percent{};
    std::optional<double> cpu_usage_percent{};
    std::optional<std::uint64_t> memory_usage_mb{};
    std::optional<std::vector<std::string>> optimizations_applied{};
    std::optional<std::string> optimization_rationale{};
    std::optional<std::vector<OptimizationEntry>> manual_overrides{};
};

// Body of report_trigger_firing, written in this field order; absent fields are left out.
struct TriggerFiringReport {
    std::string matched_file{};
    std::optional<std::uint64_t> file_size{};
    std::optional<std::string> job_id{};
    std::optional<std::string> job_run_id{};
    std::string status{};
    std::optional<std::string> error_message{};
};

// JSON forms. The sorted-key ones are written with their keys in ascending byte order; the
// firing report keeps its field order.
[[nodiscard]] nlohmann::json to_json(const CreateTransferReport& report);
[[nodiscard]] nlohmann::json to_json(const JobRunUpdate& update);
[[nodiscard]] nlohmann::json to_json(const TransferUpdate& update);
[[nodiscard]] nlohmann::ordered_json to_json(const TriggerFiringReport& report);

}  // namespace kestrin::dashboard
