/*
 * Turns single JSON values into bool, u64 or string, and words the errors when the value has
 * another type. Each reader accepts only its own type and otherwise returns "invalid type: <what
 * json_unexpected names>, expected …". json_missing_field words an absent key.
 */
#include "core/json_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kestrin::core {

// Strings are dumped with JSON quotes and escapes, so "x" becomes string "x". Numbers appear as
// dumped, e.g. integer `5` or floating point `1.5`. Any other library type falls to "value".
std::string json_unexpected(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.dump());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::string:
            return fmt::format("string {}", v.dump());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::expected<bool, std::string> read_json_bool(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean", json_unexpected(v)));
}

std::expected<std::uint64_t, std::string> read_json_u64(const nlohmann::json& v) {
    // The library stores parsed non-negative integers as unsigned and negatives as signed, so
    // unsigned is tried first. A signed value of at least 0 is still accepted. -3 gives "invalid
    // value: integer `-3`, expected u64", and 2.0 gives an invalid type error.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", n));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected u64", json_unexpected(v)));
}

std::expected<std::string, std::string> read_json_string(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(fmt::format("invalid type: {}, expected a string", json_unexpected(v)));
}

std::string json_missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}

}  // namespace kestrin::core
