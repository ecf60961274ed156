#include "core/retry.hpp"

#include <array>
#include <string>

namespace kestrin::core {

namespace {

constexpr std::array<std::string_view, 18> kRetryablePhrases{
    "timeout",
    "timed out",
    "connection reset",
    "connection refused",
    "network",
    "temporary",
    "unavailable",
    "503",
    "502",
    "504",
    "econnrefused",
    "econnreset",
    "etimedout",
    "eagain",
    "ewouldblock",
    "broken pipe",
    "host unreachable",
    "no route to host",
};

// Full Unicode lower-casing, as far as it can matter here. The phrases are
// ASCII, and the only characters outside ASCII whose lower-case form holds
// ASCII are U+212A KELVIN SIGN (to "k") and U+0130 (to "i" and U+0307). Every
// other non-ASCII character lower-cases to non-ASCII characters only, whose
// UTF-8 bytes can never be part of an ASCII phrase, so it is kept as it is.
std::string lower_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else if (text.substr(i, 2) == "\xC4\xB0") {
            out.append("i\xCC\x87");
            i += 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool is_retryable_error(std::string_view error_text) {
    const std::string lower = lower_for_search(error_text);
    for (std::string_view phrase : kRetryablePhrases) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

bool is_retryable(const ProtocolError& error) {
    if (error.temporary()) return true;
    switch (error.kind()) {
        case ProtocolError::Kind::SourceNotFound:
        case ProtocolError::Kind::DestinationInvalid:
        case ProtocolError::Kind::ChecksumMismatch:
            return false;
        case ProtocolError::Kind::Io:
        case ProtocolError::Kind::TransferFailed:
            break;
    }
    return is_retryable_error(error.cause());
}

}  // namespace kestrin::core
