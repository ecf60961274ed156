/*
 * Wraps the system's *at calls so that each operation names its target relative to an already open
 * folder descriptor instead of a full path. Every descriptor made here passes through owned, which
 * turns a negative result into the current error. Unnamed files come from O_TMPFILE and gain a
 * name only through their /proc/self/fd entry, so both depend on /proc being mounted.
 */
#include "platform/folder_handle.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/os_error.hpp"

namespace kestrin::platform {
namespace {

// O_DIRECTORY makes anything but a folder fail, and O_NOFOLLOW makes a symbolic link as the last
// name fail.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<UniqueFd, std::error_code> owned(int fd) {
    if (fd < 0) return std::unexpected(last_os_error());
    return UniqueFd(fd);
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_folder_no_follow(const std::filesystem::path& path) {
    return owned(::open(path.c_str(), kFolderFlags));
}

std::expected<UniqueFd, std::error_code> open_folder_no_follow_at(const UniqueFd& dir,
                                                                  const std::string& name) {
    return owned(::openat(dir.get(), name.c_str(), kFolderFlags));
}

std::expected<void, std::error_code> make_folder_at(const UniqueFd& dir, const std::string& name,
                                                    unsigned mode) {
    if (::mkdirat(dir.get(), name.c_str(), static_cast<mode_t>(mode)) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

std::expected<UniqueFd, std::error_code> create_new_file_at(const UniqueFd& dir, const std::string& name,
                                                            unsigned mode) {
    return owned(::openat(dir.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          static_cast<mode_t>(mode)));
}

std::expected<UniqueFd, std::error_code> create_unnamed_file_at(const UniqueFd& dir, unsigned mode) {
    // Without /proc such a file could not be given its name: the caller takes another road.
    static const bool can_be_named = ::access("/proc/self/fd", X_OK) == 0;
    // The check is made once per process, on the first call, and its answer is kept for every
    // later call.
    if (!can_be_named) return std::unexpected(os_error(EOPNOTSUPP));
    // O_TMPFILE takes the folder itself, here "." relative to dir; without O_EXCL the file may
    // later be linked into a name.
    return owned(
        ::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode)));
}

std::expected<void, std::error_code> name_unnamed_file_at(const UniqueFd& file, const UniqueFd& dir,
                                                          const std::string& name) {
    // Linking the descriptor itself (AT_EMPTY_PATH) needs a privilege; its entry under
    // /proc/self/fd, followed, does not.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    // AT_SYMLINK_FOLLOW makes linkat follow the /proc entry to the open file; linkat never
    // replaces an existing name, so a taken name fails.
    if (::linkat(AT_FDCWD, self.c_str(), dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::unexpected(last_os_error());
    return {};
}

std::expected<void, std::error_code> rename_at(const UniqueFd& dir, const std::string& from,
                                               const std::string& to) {
    if (::renameat(dir.get(), from.c_str(), dir.get(), to.c_str()) != 0)
        return std::unexpected(last_os_error());
    return {};
}

std::expected<void, std::error_code> remove_file_at(const UniqueFd& dir, const std::string& name) {
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return std::unexpected(last_os_error());
    return {};
}

std::filesystem::path path_through_folder(const UniqueFd& dir, std::string_view name) {
    // For dir open as descriptor 5 and name "a", the path is /proc/self/fd/5/a.
    return std::filesystem::path("/proc/self/fd") / std::to_string(dir.get()) / name;
}

std::expected<UniqueFd, std::error_code> duplicate(const UniqueFd& fd) {
    return owned(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace kestrin::platform
