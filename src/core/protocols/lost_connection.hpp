#pragma once
// Words for a connection that went away under an operation, shared by the FTP and
// SFTP handlers. A failure is judged temporary by its words alone, so each cause
// says "connection reset" (or the operating system's own words for it).
#include <string>
#include <string_view>

#include "core/retry.hpp"

namespace kestrin::core::protocols::lost_connection {

inline constexpr std::string_view kServerClosed = "connection reset: the server closed the connection";
inline constexpr std::string_view kBrokeWhileSending =
    "connection reset: the connection to the server broke while sending";

// The operating system's text for a lost connection: as it stands where its words
// already name a temporary failure ("Connection reset by peer", "Broken pipe"), else
// behind "connection reset: " (another error, or the text in another language).
[[nodiscard]] inline std::string os_cause(std::string os_text) {
    if (!is_retryable_error(os_text)) os_text.insert(0, "connection reset: ");
    return os_text;
}

}  // namespace kestrin::core::protocols::lost_connection
