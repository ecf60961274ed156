/*
 * Scans the bytes once, counting open brackets outside strings, and reports the first one past the
 * limit. Closers at depth zero are ignored, so stray ones never drive the count below zero.
 */
#include "platform/json_depth.hpp"

#include <fmt/format.h>

namespace kestrin::platform {

std::optional<std::string> json_depth_error(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skipping the escaped byte stops an escaped quote from ending the string, so
                // brackets inside strings are never counted.
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_depth)
                    return fmt::format("nesting deeper than {} levels at byte {}", max_depth, i);
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace kestrin::platform
