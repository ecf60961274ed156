#pragma once
// Text helpers for what the client writes and reads: compact JSON that never throws on bytes
// that are not UTF-8 (file names can hold anything), and quoting of found values.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/debug_text.hpp"

namespace kestrin::dashboard {

// Compact JSON; invalid UTF-8 sequences in strings become U+FFFD.
[[nodiscard]] std::string dump_compact(const nlohmann::json& value);
[[nodiscard]] std::string dump_compact(const nlohmann::ordered_json& value);

// The text in double quotes with quotes, backslashes and control characters escaped, the way
// error texts and log lines show a found value.
using platform::debug_quoted;

}  // namespace kestrin::dashboard
