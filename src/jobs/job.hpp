#pragma once
// A job as stored in `jobs` and sent to the page, and one run of a job as
// stored in `job_runs`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.hpp"

namespace kestrin::jobs {

struct Job {
    std::string id;
    std::string name;
    std::string schedule;  // cron expression
    std::string source;
    std::string destination;
    std::string protocol;
    bool enabled = true;
    std::string created_at;  // RFC 3339
    std::optional<std::string> last_run_at;
    std::optional<std::string> next_run_at;  // absent: due at once
    std::optional<std::string> server_job_id;
    std::int32_t max_retries = 3;          // retries after the first attempt
    std::int64_t retry_backoff_ms = 1000;  // first retry delay
    bool encryption_enabled = false;
    std::uint32_t max_bandwidth_mbps = 0;  // 0: no limit
    std::optional<core::JobHooks> hooks;
    std::optional<std::vector<std::string>> exclude_patterns;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> password;  // never stored
    std::optional<std::string> private_key_path;
    std::string compression;                        // never stored: empty when read back
    std::optional<std::uint8_t> compression_level;  // never stored
    // Set while a claimed one-shot run is in flight (its claim's time); read only, never sent.
    std::optional<std::string> run_claimed_at;

    friend bool operator==(const Job&, const Job&) = default;
};

enum class JobRunStatus : std::uint8_t { success, failed };

// "success" or "failed".
[[nodiscard]] constexpr const char* job_run_status_text(JobRunStatus status) {
    return status == JobRunStatus::success ? "success" : "failed";
}
// Exactly "success" is success; any other text is failed.
[[nodiscard]] constexpr JobRunStatus job_run_status_from_text(std::string_view text) {
    return text == "success" ? JobRunStatus::success : JobRunStatus::failed;
}

struct JobRun {
    std::string id;
    std::string job_id;
    JobRunStatus status = JobRunStatus::failed;
    std::string started_at;  // RFC 3339
    std::optional<std::string> completed_at;
    std::optional<std::string> error_message;

    friend bool operator==(const JobRun&, const JobRun&) = default;
};

}  // namespace kestrin::jobs
