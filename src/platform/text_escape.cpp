/*
 * Escapes bytes of outside text in one walk that needs_escape and append_escaped share. Each byte
 * is tested first for a C0 control or DEL, then, as the style asks, for a quote or backslash, a C1
 * control in UTF-8 and a character that draws nothing; the first test that matches decides its
 * form. The invisible test decodes with next_code_point and finds the code in kInvisible by binary
 * search, so that table must hold ranges sorted by `first` that do not overlap.
 */
#include "platform/text_escape.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "platform/utf8.hpp"

namespace kestrin::platform {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

constexpr CodeRange kInvisible[] = {
#include "platform/invisible_ranges.inc"
};

// The length of the character that draws nothing at `i` in UTF-8, or 0 (an invalid sequence
// reads as U+FFFD, which draws).
std::size_t invisible_at(std::string_view text, std::size_t i) {
    // A lead byte below C2 is ASCII, a continuation byte or an overlong lead, and none of these
    // can start a character in the table, so no decode is needed.
    if (static_cast<unsigned char>(text[i]) < 0xc2) return 0;
    std::size_t next = i;
    const char32_t code = next_code_point(text, next);
    return is_invisible(code) ? next - i : 0;
}

bool is_c0_or_del(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// The second byte of a C1 control (U+0080..U+009F) in UTF-8 starting at `i`, or 0.
unsigned char c1_at(std::string_view text, std::size_t i) {
    if (static_cast<unsigned char>(text[i]) != 0xc2 || i + 1 >= text.size()) return 0;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9f ? next : 0;
}

bool is_continuation(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

// The letter of a control's short form, or 0 when it has none.
char short_letter(unsigned char c) {
    switch (c) {
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        case '\0':
            return '0';
        default:
            return 0;
    }
}

bool has_short_form(unsigned char c, const EscapeStyle& style) {
    return style.short_forms.find(static_cast<char>(c)) != std::string_view::npos;
}

void append_control(std::string& out, unsigned char c, const EscapeStyle& style) {
    if (has_short_form(c, style)) {
        if (const char letter = short_letter(c); letter != 0) {
            out += '\\';
            out += letter;
            return;
        }
    }
    switch (style.controls) {
        case ControlForm::braced_hex:
            out += fmt::format("\\u{{{:x}}}", c);
            break;
        case ControlForm::u4_upper:
            out += fmt::format("\\u{:04X}", c);
            break;
        case ControlForm::x2_lower:
            out += fmt::format("\\x{:02x}", c);
            break;
    }
}

}  // namespace

// upper_bound finds the first range that starts above `code`. Only the range before it can hold
// `code`, and it does when `code` is at or below that range's end.
bool is_invisible(char32_t code) {
    const auto* after = std::upper_bound(std::begin(kInvisible), std::end(kInvisible), code,
                                         [](char32_t c, const CodeRange& r) { return c < r.first; });
    return after != std::begin(kInvisible) && code <= std::prev(after)->last;
}

// Tests the same conditions in the same order as append_escaped, so false means escaping would
// copy `text` unchanged.
bool needs_escape(std::string_view text, const EscapeStyle& style) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_c0_or_del(c)) return true;
        if (style.quote_and_backslash && (c == '"' || c == '\\')) return true;
        if (style.c1_controls && c1_at(text, i) != 0) return true;
        if (style.invisible && invisible_at(text, i) != 0) return true;
    }
    return false;
}

std::size_t append_escaped(std::string& out, std::string_view text, const EscapeStyle& style,
                           std::size_t max_out) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The limit is checked only at a byte that starts a character, so an unescaped multibyte
        // character already begun is copied whole. A single escape may run past max_out.
        if (out.size() >= max_out && !is_continuation(c)) break;
        if (is_c0_or_del(c)) {
            append_control(out, c, style);
        } else if (style.quote_and_backslash && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (const unsigned char c1 = style.c1_controls ? c1_at(text, i) : 0; c1 != 0) {
            out += fmt::format("\\u{{{:x}}}", c1);
            // Skips the C1 control's second byte, which the escape has already written.
            ++i;
        } else if (const std::size_t length = style.invisible ? invisible_at(text, i) : 0; length != 0) {
            std::size_t at = i;
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(next_code_point(text, at)));
            // Moves to the character's last byte; the loop's ++i then steps past it.
            i += length - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    // At a stop this is the index of the first byte not taken; otherwise it is text.size().
    return i;
}

std::string quoted_escaped(std::string_view text, const EscapeStyle& style) {
    std::string out = "\"";
    append_escaped(out, text, style);
    out += '"';
    return out;
}

}  // namespace kestrin::platform
