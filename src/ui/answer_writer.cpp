/*
 * Writes a JSON value as compact text by switching on its type. Null, booleans and integers are
 * formatted directly, and strings go through a scan that copies plain ASCII unchanged and escapes
 * only what JSON requires. Arrays and objects recurse element by element into the same buffer.
 * Floats, binary values and strings that are not valid UTF-8 are handed to the library's own dump.
 * Object members come out in the ordered_json's stored order.
 */
#include "ui/answer_writer.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

#include "platform/utf8.hpp"

namespace kestrin::ui {
namespace {

using nlohmann::ordered_json;

// The slow, exact form for what the fast path leaves alone (floats, binary, bad UTF-8).
void write_by_library(std::string& out, const ordered_json& value) {
    // Indent -1 gives compact text, and ensure_ascii false keeps non-ASCII as raw UTF-8; invalid
    // UTF-8 bytes are replaced rather than thrown on.
    out += value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Bytes at 0x80 and above are not escaped, so valid UTF-8 passes through byte for byte.
bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

void write_escaped(std::string& out, std::string_view text) {
    // Text between escapes is copied in one append per run. For a"b, reaching the quote at i=1
    // appends "a", writes \" and sets run to 2; the final append then copies "b".
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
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
                fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                break;
        }
    }
    out.append(text.data() + run, text.size() - run);
}

void write_string(std::string& out, const std::string& text) {
    // Most texts are plain ASCII with nothing to escape: one scan, one copy.
    bool plain = true;
    bool ascii = true;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) ascii = false;
        if (c >= 0x80 || needs_escape(c)) plain = false;
    }
    // Only text with a byte at 0x80 or above needs the UTF-8 check. Invalid text goes whole to the
    // library, so its bad bytes come out as replacement characters.
    if (!ascii && !platform::is_valid_utf8(text)) {
        write_by_library(out, ordered_json(text));
        return;
    }
    out += '"';
    // plain is false for any non-ASCII byte too, so valid UTF-8 text takes the escaping path,
    // which copies those bytes unchanged.
    if (plain) {
        out += text;
    } else {
        write_escaped(out, text);
    }
    out += '"';
}

}  // namespace

void write_answer(std::string& out, const ordered_json& value) {
    // Anything the cases below don't name, such as number_float or binary, falls to the library in
    // the default case.
    switch (value.type()) {
        case ordered_json::value_t::null:
            out += "null";
            return;
        case ordered_json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case ordered_json::value_t::number_integer:
            fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
            return;
        case ordered_json::value_t::number_unsigned:
            fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
            return;
        case ordered_json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        case ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write_answer(out, element);
            }
            out += ']';
            return;
        }
        case ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                // Keys go through the same string writer as values, so they are escaped and
                // UTF-8-checked alike.
                write_string(out, it.key());
                out += ':';
                write_answer(out, it.value());
            }
            out += '}';
            return;
        }
        default:
            write_by_library(out, value);
            return;
    }
}

}  // namespace kestrin::ui
