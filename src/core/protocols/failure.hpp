#pragma once
// How the FTP and SFTP code words a failed transfer, and the one check every field they send
// goes through first.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/transfer.hpp"

namespace kestrin::core::protocols {

// A transfer failure in the agent's own words alone.
[[nodiscard]] inline std::unexpected<ProtocolError> failed(std::string text) {
    return std::unexpected(ProtocolError::transfer_failed(std::move(text)));
}

// The agent's own words (a path, a host, figures), then the cause that came from outside;
// an empty cause is a lasting failure.
[[nodiscard]] inline std::unexpected<ProtocolError> failed(std::string own_words, std::string_view cause) {
    return std::unexpected(ProtocolError::transfer_failed(std::move(own_words), cause));
}

// CR and LF would end a command line early and NUL cuts a C string short; none of them belongs
// in a path, a host, a user name or a password, so they are refused before anything is sent.
[[nodiscard]] inline bool has_forbidden_char(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace kestrin::core::protocols
