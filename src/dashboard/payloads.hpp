#pragma once
// The jobs and triggers the dashboard assigns to this agent, read from its JSON with exact
// rules: keys matched byte for byte, unlisted keys skipped, keys visited in ascending byte
// order (that order decides which of several faults is reported), required fields looked for
// after all keys were read. Numbers are checked for type and range here, never converted in a
// way that wraps or truncates.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::dashboard {

// A job as the dashboard sends it (JSON keys in camelCase: oneShot, privateKeyPath).
struct JobConfig {
    std::string id{};
    std::string name{};
    std::string schedule{};
    std::string source{};
    std::string destination{};
    std::string protocol{};
    bool enabled = false;
    bool one_shot = false;  // default when the key is absent
    std::optional<std::string> host{};
    std::optional<std::uint16_t> port{};
    std::optional<std::string> username{};
    std::optional<std::string> password{};
    std::optional<std::string> private_key_path{};
    std::optional<std::string> compress{};  // the dashboard's text, not a boolean

    // The job, or nothing when the value does not read as one (the reason is dropped).
    [[nodiscard]] static std::optional<JobConfig> from_value(const nlohmann::json& value);

    friend bool operator==(const JobConfig&, const JobConfig&) = default;
};

// A folder trigger as the dashboard sends it (watchPath, globPattern, debounceSeconds, ...).
struct TriggerConfig {
    std::string id{};
    std::string name{};
    std::string type{};    // empty when the key is absent
    std::string status{};  // empty when the key is absent
    std::string watch_path{};
    std::string glob_pattern{};
    bool recursive = false;
    std::int32_t debounce_seconds = 0;
    std::string destination{};
    std::string protocol{};
    std::optional<std::string> host{};
    std::optional<std::int32_t> port{};  // 32 bits wide, unlike a job's port
    std::optional<std::string> username{};
    std::optional<std::string> password{};
    std::optional<std::string> private_key_path{};
    // Raw JSON as given; null leaves them without a value.
    std::optional<nlohmann::json> hooks{};
    std::optional<nlohmann::json> exclude_patterns{};
    std::optional<nlohmann::json> allowed_directories{};

    friend bool operator==(const TriggerConfig&, const TriggerConfig&) = default;
};

// The readers behind the two records, with their error texts ("missing field `id`",
// "invalid type: null, expected a string", "invalid value: integer `70000`, expected u16",
// "invalid length 3, expected struct JobConfig with 14 elements", ...).
[[nodiscard]] std::expected<JobConfig, std::string> read_job_config(const nlohmann::json& value);
[[nodiscard]] std::expected<TriggerConfig, std::string> read_trigger_config(const nlohmann::json& value);

// Every element of the dashboard's `jobs` array that reads as a job, in order; a value that
// is not an array gives an empty list.
[[nodiscard]] std::vector<JobConfig> collect_job_configs(const nlohmann::json& jobs);

// All triggers in array order, or the error of the first element that does not read (then no
// record at all).
[[nodiscard]] std::expected<std::vector<TriggerConfig>, std::string> parse_trigger_configs(
    nlohmann::json::array_t elements);

// A JSON array whose elements are all strings, as a list; anything else is an error.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_string_list(
    const nlohmann::json& value);

}  // namespace kestrin::dashboard
