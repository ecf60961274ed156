#include "platform/json_escapes.hpp"

#include <string_view>

namespace kestrin::platform {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the `\uXXXX` escape whose backslash is at `at`, or -1 when there is none.
long escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_digit(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high(long unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low(long unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::size_t replace_lone_surrogate_escapes(std::string& text) {
    std::size_t replaced = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string || c == '"') {
            if (c == '"') in_string = !in_string;
            continue;
        }
        if (c != '\\') continue;
        const long unit = escaped_unit(text, i);
        if (unit < 0) {
            ++i;  // another escape: its character cannot end the string
            continue;
        }
        if (is_high(unit) && is_low(escaped_unit(text, i + 6))) {
            i += 11;  // a well-formed pair: both escapes stay
            continue;
        }
        if (is_high(unit) || is_low(unit)) {
            text.replace(i + 2, 4, "fffd");
            ++replaced;
        }
        i += 5;
    }
    return replaced;
}

}  // namespace kestrin::platform
