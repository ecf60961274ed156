#include "platform/log_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrin::log {
namespace {

bool is_c0_or_del(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// A C1 control (U+0080..U+009F) in UTF-8: C2 80..C2 9F.
bool is_c1_at(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool needs_change(std::string_view text) {
    if (text.size() > kMaxMessageBytes) return true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_c0_or_del(static_cast<unsigned char>(text[i])) || is_c1_at(text, i)) return true;
    }
    return false;
}

void append_escaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += fmt::format("\\x{:02x}", c);
            break;
    }
}

bool is_continuation(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

}  // namespace

std::optional<std::string> safe_message(std::string_view message) {
    if (!needs_change(message)) return std::nullopt;
    std::string out;
    out.reserve(std::min(message.size(), kMaxMessageBytes) + 64);
    std::size_t i = 0;
    for (; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        // Cut only where a character starts, so the kept part stays valid text.
        if (out.size() >= kMaxMessageBytes && !is_continuation(c)) break;
        if (is_c0_or_del(c)) {
            append_escaped(out, c);
        } else if (is_c1_at(message, i)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(message[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (i < message.size()) out += fmt::format(" [... cut, {} bytes in all]", message.size());
    return out;
}

}  // namespace kestrin::log
