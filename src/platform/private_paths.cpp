/*
 * Makes paths for the user alone: create_private_folders collects the missing ancestors up to the
 * first one present, then makes them parent first, each 0700.
 */
#include "platform/private_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

std::expected<void, std::error_code> create_private_folders(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        // symlink_status sees a link itself, so a dangling one counts as present and nothing is
        // made through it.
        if (fs::exists(fs::symlink_status(p, ec))) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST passes, since another process may make the folder first.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
    }
    if (!fs::is_directory(dir, ec)) return std::unexpected(os_error(ENOTDIR));
    return {};
}

void create_private_file_if_missing(const fs::path& file) {
    // Closed at once; with O_EXCL nothing already there is opened.
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace kestrin::platform
