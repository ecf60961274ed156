/*
 * Calls a path local when the file system reports a status for it. A path holding a NUL is refused
 * first.
 */
#include "core/local_path.hpp"

#include <filesystem>

#include "platform/file_status.hpp"

namespace kestrin::core {

bool is_local_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    // Any failed status lookup, missing or otherwise, makes the path non-local.
    return platform::file_status(std::filesystem::path(path)).has_value();
}

}  // namespace kestrin::core
