#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrin::core {

// A job's three hook commands. An absent field means no hook at that moment;
// the empty text is a present hook (an empty command line, which fails to
// start).
struct JobHooks {
    std::optional<std::string> pre_transfer;
    std::optional<std::string> post_transfer;
    std::optional<std::string> on_failure;

    bool operator==(const JobHooks&) const = default;
};

// Reads the stored JSON form: an object with the keys `pre_transfer`,
// `post_transfer` and `on_failure`, each a string or null. A missing key and
// null both mean no hook; other keys are ignored. Text that is not JSON, a
// value that is not an object, a hook value that is neither string nor null,
// or one of the three keys given twice make the whole value unreadable; the
// error text says why.
[[nodiscard]] std::expected<JobHooks, std::string> parse_job_hooks(std::string_view json_text);

// The same rules for a value that is already parsed (a repeated key can no
// longer be seen there; the parser kept its last value).
[[nodiscard]] std::expected<JobHooks, std::string> job_hooks_from_json(const nlohmann::json& value);
[[nodiscard]] std::expected<JobHooks, std::string> job_hooks_from_json(const nlohmann::ordered_json& value);

// The JSON form: all three keys, in the order pre_transfer, post_transfer,
// on_failure, an absent command written as null.
[[nodiscard]] nlohmann::ordered_json to_json(const JobHooks& hooks);

// The compact text of to_json, as stored in the `hooks` column of `jobs`.
[[nodiscard]] std::string to_json_text(const JobHooks& hooks);

}  // namespace kestrin::core
