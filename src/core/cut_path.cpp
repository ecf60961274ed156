/*
 * Refuses any path that contains a NUL byte, with the error kind that fits the end of the transfer
 * the path names. refuse_cut_paths checks the source first, so a bad source is reported even when
 * the destination is also bad.
 */
#include "core/cut_path.hpp"

namespace kestrin::core {

std::expected<void, ProtocolError> refuse_cut_path(std::string_view path, PathRole role) {
    if (path.find('\0') == std::string_view::npos) return {};
    if (role == PathRole::source) {
        return std::unexpected(ProtocolError::transfer_failed("Source path must not contain NUL", ""));
    }
    return std::unexpected(ProtocolError::destination_invalid("path must not contain NUL"));
}

std::expected<void, ProtocolError> refuse_cut_paths(std::string_view source, std::string_view destination) {
    if (auto ok = refuse_cut_path(source, PathRole::source); !ok) return ok;
    return refuse_cut_path(destination, PathRole::destination);
}

}  // namespace kestrin::core
