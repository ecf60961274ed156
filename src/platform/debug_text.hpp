#pragma once
// The debug form of found values in error texts and log lines.
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

// The text in double quotes with quotes, backslashes and control characters escaped
// (\n, \r, \t, \0, others as \u{hex}).
[[nodiscard]] std::string debug_quoted(std::string_view text);

// Some("text") with the text quoted as above, or None.
[[nodiscard]] std::string debug_optional(const std::optional<std::string>& value);

}  // namespace kestrin::platform
