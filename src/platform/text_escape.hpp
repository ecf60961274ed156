#pragma once
// Escaping of text that comes from outside, for the places that show or store it: the debug form
// of error texts, TOML strings and log lines. One walk over the bytes; what differs between them
// is the style.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace kestrin::platform {

// How a C0 control (U+0000..U+001F) or DEL without a short form is written.
enum class ControlForm {
    braced_hex,  // \u{1b}: lower-case hex, no padding
    u4_upper,    // \u001B: four upper-case hex digits
    x2_lower,    // \x1b: two lower-case hex digits
};

struct EscapeStyle {
    // The controls written as a backslash and a letter, taken from \b \t \n \f \r and \0 (the
    // NUL as "\0"); every other control takes `controls`.
    std::string_view short_forms;
    ControlForm controls = ControlForm::braced_hex;
    // Whether `"` and `\` are escaped with a backslash (for text that goes inside quotes).
    bool quote_and_backslash = false;
    // Whether a C1 control in UTF-8 (C2 80..C2 9F) is written as \u{80}..\u{9f}; otherwise its
    // bytes stay as they are, like every other byte from 0x80 up.
    bool c1_controls = false;
    // Whether a character that draws nothing is written as \u{202e}: every format character and
    // default-ignorable code point, and U+FFFC, but the zero-width joiner and non-joiner and the
    // variation selectors (the direction controls and the zero-width space among those written).
    // A byte that is not part of well-formed UTF-8 stays as it is.
    bool invisible = false;
};

// Whether `code` is one of the characters that `invisible` writes out.
[[nodiscard]] bool is_invisible(char32_t code);

// Whether `text` holds anything that `style` escapes.
[[nodiscard]] bool needs_escape(std::string_view text, const EscapeStyle& style);

// Appends `text` escaped to `out`, stopping at the first character that starts once `out` holds
// `max_out` bytes or more (a character is never split); the number of bytes of `text` taken.
std::size_t append_escaped(std::string& out, std::string_view text, const EscapeStyle& style,
                           std::size_t max_out = std::numeric_limits<std::size_t>::max());

// `text` escaped and put between double quotes.
[[nodiscard]] std::string quoted_escaped(std::string_view text, const EscapeStyle& style);

}  // namespace kestrin::platform
