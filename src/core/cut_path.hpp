#pragma once
// Paths that the operating system would read shorter than they were given.
#include <expected>
#include <string_view>

#include "core/transfer.hpp"

namespace kestrin::core {

// Which end of a transfer a path names.
enum class PathRole { source, destination };

// A NUL ends a path early at the operating system, so that "a.jpg\0/etc/shadow"
// would reach a.jpg: such a path is refused, lastingly, before anything is opened.
// "Transfer failed: Source path must not contain NUL" for a source and
// "Destination path invalid: path must not contain NUL" for a destination.
[[nodiscard]] std::expected<void, ProtocolError> refuse_cut_path(std::string_view path, PathRole role);
// Both ends; the source is looked at first.
[[nodiscard]] std::expected<void, ProtocolError> refuse_cut_paths(std::string_view source,
                                                                  std::string_view destination);

}  // namespace kestrin::core
