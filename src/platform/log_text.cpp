#include "platform/log_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text_escape.hpp"

namespace kestrin::log {
namespace {

// Every control, C1 ones included, and every character that draws nothing (a direction control
// would turn the rest of the line around on a terminal, a zero-width space hide in a name);
// quotes and backslashes stay as they are, a line is no string.
constexpr platform::EscapeStyle kLogStyle{
    .short_forms = "\n\r\t",
    .controls = platform::ControlForm::x2_lower,
    .c1_controls = true,
    .invisible = true,
};

}  // namespace

std::optional<std::string> safe_message(std::string_view message) {
    if (message.size() <= kMaxMessageBytes && !platform::needs_escape(message, kLogStyle))
        return std::nullopt;
    std::string out;
    out.reserve(std::min(message.size(), kMaxMessageBytes) + 64);
    // Cut only where a character starts, so the kept part stays valid text.
    const std::size_t taken = platform::append_escaped(out, message, kLogStyle, kMaxMessageBytes);
    if (taken < message.size()) out += fmt::format(" [... cut, {} bytes in all]", message.size());
    return out;
}

}  // namespace kestrin::log
