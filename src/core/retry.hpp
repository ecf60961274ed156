#pragma once
// Whether a failed attempt looks temporary: by the error's kind where the agent knows
// it, else by the words of its error.
#include <string_view>

#include "core/transfer.hpp"

namespace kestrin::core {

// True when the lower-cased text contains one of the phrases of temporary
// failures ("timeout", "connection reset", "503", "broken pipe", ...).
[[nodiscard]] bool is_retryable_error(std::string_view error_text);

// A failure the agent marked temporary is temporary. A missing source, an invalid
// destination and a checksum mismatch are lasting; any
// other handler error is temporary when the words of its cause are, the description
// that came from outside. The paths and names the agent wrote around it never count.
[[nodiscard]] bool is_retryable(const ProtocolError& error);

}  // namespace kestrin::core
