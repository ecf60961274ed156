#pragma once
// Points in time as the agent writes them: RFC 3339 in UTC, offset "+00:00",
// fraction of 0, 3, 6 or 9 digits (the shortest that keeps every non-zero digit).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

[[nodiscard]] std::string to_rfc3339(std::chrono::system_clock::time_point t);
[[nodiscard]] std::string now_rfc3339();
// Reads an RFC 3339 text (any offset, "Z" or "+hh:mm", optional fraction); nothing when malformed.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace kestrin::platform
