/*
 * Turns the system's stat record into FileStatus, taken by path with links followed, by path
 * without following, by open descriptor, or by name inside an open folder. Each entry point fills
 * a zeroed stat and hands the call's return code to result, which either reads the error right
 * after the call or converts the record.
 */
#include "platform/file_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/os_error.hpp"

namespace kestrin::platform {
namespace {

FileStatus from_stat(const struct stat& st) {
    // Seconds and nanoseconds fold into one count: tv_sec 2 and tv_nsec 500 give 2'000'000'500.
    return FileStatus{.mode = static_cast<unsigned>(st.st_mode),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                     static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                      .device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino),
                      .status_changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                                           static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                      .links = static_cast<std::uint64_t>(st.st_nlink)};
}

std::expected<FileStatus, std::error_code> result(int rc, const struct stat& st) {
    if (rc != 0) return std::unexpected(last_os_error());
    return from_stat(st);
}

}  // namespace

bool FileStatus::is_regular() const {
    return S_ISREG(mode);
}

bool FileStatus::is_directory() const {
    return S_ISDIR(mode);
}

bool FileStatus::is_link() const {
    return S_ISLNK(mode);
}

unsigned FileStatus::permissions() const {
    // 07777 keeps the nine rwx bits and the setuid, setgid and sticky bits, and drops the
    // file-type bits above them.
    return mode & 07777U;
}

bool FileStatus::same_file(const FileStatus& other) const {
    // An inode number is unique only within one device, so both must match.
    return device == other.device && inode == other.inode;
}

std::expected<FileStatus, std::error_code> file_status(const std::filesystem::path& path) {
    struct stat st {};
    const int rc = ::stat(path.c_str(), &st);
    return result(rc, st);
}

std::expected<FileStatus, std::error_code> file_status(const UniqueFd& fd) {
    return file_status_of_fd(fd.get());
}

std::expected<FileStatus, std::error_code> file_status_of_fd(int fd) {
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    return result(rc, st);
}

std::expected<FileStatus, std::error_code> link_status(const std::filesystem::path& path) {
    struct stat st {};
    const int rc = ::lstat(path.c_str(), &st);
    return result(rc, st);
}

std::expected<FileStatus, std::error_code> link_status_at(const UniqueFd& dir, const std::string& name) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link at `name` itself instead of its target.
    const int rc = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    return result(rc, st);
}

}  // namespace kestrin::platform
