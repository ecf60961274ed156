#pragma once
// Readers of single JSON values with the messages the agent's record readers give
// ("invalid type: string \"x\", expected a boolean", "missing field `source`").
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kestrin::core {

// How a value is named in an "invalid type" message: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
[[nodiscard]] std::string json_unexpected(const nlohmann::json& value);

[[nodiscard]] std::expected<bool, std::string> read_json_bool(const nlohmann::json& value);
[[nodiscard]] std::expected<std::uint64_t, std::string> read_json_u64(const nlohmann::json& value);
[[nodiscard]] std::expected<std::string, std::string> read_json_string(const nlohmann::json& value);
[[nodiscard]] std::string json_missing_field(std::string_view name);

}  // namespace kestrin::core
