#pragma once
// A guard for JSON that comes from outside. The JSON library builds, copies and compares its
// trees recursively, so an answer of a million nested "[" would exhaust a thread's stack; such
// text is refused from its bytes alone, before any tree exists.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

// Deeper than any answer, record or setting the agent reads.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Empty when no array or object in `text` opens deeper than `max_depth` levels (strings and
// their escapes are skipped; the text need not be valid JSON otherwise). Else the error text
// "nesting deeper than 128 levels at byte N", N counted from 0 at the opening bracket.
[[nodiscard]] std::optional<std::string> json_depth_error(std::string_view text,
                                                          std::size_t max_depth = kMaxJsonDepth);

}  // namespace kestrin::platform
