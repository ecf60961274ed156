/*
 * Builds the debug form of texts for error messages: one fixed escape style handed to
 * quoted_escaped, and an optional text wrapped as Some(...) or None.
 */
#include "platform/debug_text.hpp"

#include "platform/text_escape.hpp"

namespace kestrin::platform {
namespace {

using namespace std::string_view_literals;

constexpr EscapeStyle kDebugStyle{
    .short_forms = "\n\r\t\0"sv,
    .controls = ControlForm::braced_hex,
    .quote_and_backslash = true,
};

}  // namespace

std::string debug_quoted(std::string_view text) {
    return quoted_escaped(text, kDebugStyle);
}

std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    return "Some(" + debug_quoted(*value) + ")";
}

}  // namespace kestrin::platform
