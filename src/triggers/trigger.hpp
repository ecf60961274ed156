#pragma once
// A folder-watch trigger as stored in `triggers`, and one firing of it as
// stored in `trigger_firings`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::triggers {

struct Trigger {
    std::string id;    // UUID text
    std::string name;  // unique among stored triggers
    std::string watch_dir;
    std::string glob_pattern;  // the file name must match it
    std::vector<std::string> exclude_patterns;
    std::string destination_template;
    std::uint64_t debounce_ms = 1000;
    bool enabled = true;
    std::string protocol = "local";
    std::string created_at;                        // RFC 3339
    std::string updated_at;                        // RFC 3339
    std::optional<std::string> server_trigger_id;  // the trigger's id on the dashboard
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> private_key_path;

    friend bool operator==(const Trigger&, const Trigger&) = default;
};

struct TriggerFiring {
    std::string id;          // a new UUID per firing
    std::string trigger_id;  // `id` of the firing trigger
    std::string file_path;
    std::string destination_path;
    std::optional<std::string> transfer_id;
    std::string fired_at;  // RFC 3339
    std::optional<std::string> error_message;

    friend bool operator==(const TriggerFiring&, const TriggerFiring&) = default;
};

}  // namespace kestrin::triggers
