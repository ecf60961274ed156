#pragma once
// What a log line may carry. Messages hold names and texts from outside (file names, job
// names, answers of servers): a line break in one would start a forged line, an escape
// sequence would reach the terminal, and a huge answer would make one huge line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::log {

// Longer messages are cut; far above any ordinary line (two long paths fit).
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;

// Empty when `message` can be written as it stands. Otherwise the message with every control
// character escaped (\n, \r, \t, others as \x1b; C1 controls as \u{9b}), every character that
// draws nothing too (direction controls, the zero-width space and the other format characters
// and default-ignorable code points, as \u{202e}; the joiners and variation selectors stay) and, past
// kMaxMessageBytes, cut at a character boundary and ended by " [... cut, N bytes in all]".
[[nodiscard]] std::optional<std::string> safe_message(std::string_view message);

}  // namespace kestrin::log
