#pragma once
// Whether a failed attempt looks temporary, judged by the words of its error.
#include <string_view>

namespace kestrin::core {

// True when the lower-cased text contains one of the phrases of temporary
// failures ("timeout", "connection reset", "503", "broken pipe", ...).
[[nodiscard]] bool is_retryable_error(std::string_view error_text);

}  // namespace kestrin::core
