#pragma once
// What the system knows of a file without reading it: its kind, permission bits,
// length, last change of its data and identity (device and inode), for the few places
// that must decide on them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace kestrin::platform {

struct FileStatus {
    unsigned mode = 0;  // the kind and the permission bits, as the system gives them
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last change of the data, nanoseconds since the epoch
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Last change of the data or of the status (a write, chmod, a link added or removed,
    // a time set back with utime): nothing can set it back, so it tells a change that
    // kept the length and put the modification time back.
    std::int64_t status_changed_ns = 0;
    std::uint64_t links = 0;  // names the file has; 0 once its last name was removed

    [[nodiscard]] bool is_regular() const;
    [[nodiscard]] bool is_directory() const;
    [[nodiscard]] bool is_link() const;
    // The permission bits alone (rwx for owner, group and others, and the special bits).
    [[nodiscard]] unsigned permissions() const;
    // Whether both name the very same file (one device, one inode).
    [[nodiscard]] bool same_file(const FileStatus& other) const;
};

// The status of what `path` names, symbolic links followed.
[[nodiscard]] std::expected<FileStatus, std::error_code> file_status(const std::filesystem::path& path);

// The status of the open file `fd`.
[[nodiscard]] std::expected<FileStatus, std::error_code> file_status(const UniqueFd& fd);
[[nodiscard]] std::expected<FileStatus, std::error_code> file_status_of_fd(int fd);

// The status of `path` itself: a symbolic link there is described, not followed.
[[nodiscard]] std::expected<FileStatus, std::error_code> link_status(const std::filesystem::path& path);

// The same for `name` inside the open folder `dir`.
[[nodiscard]] std::expected<FileStatus, std::error_code> link_status_at(const UniqueFd& dir,
                                                                        const std::string& name);

}  // namespace kestrin::platform
