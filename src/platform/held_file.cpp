#include "platform/held_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace kestrin::platform {
namespace {

int flock_retrying(int fd, int operation) {
    int rc = 0;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// An unnamed file in the folder, locked, then given its name: nobody ever sees it
// unlocked. Linking through /proc needs no privilege, unlike AT_EMPTY_PATH. Empty
// (errno kept) where the file system or the kernel has no unnamed files.
UniqueFd create_unnamed_then_link(const std::filesystem::path& path, unsigned mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.valid()) return fd;
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return UniqueFd();
    return fd;
}

bool unnamed_files_unsupported(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT || err == ENOSYS;
}

}  // namespace

std::expected<UniqueFd, std::error_code> create_held_file(const std::filesystem::path& path, unsigned mode) {
    UniqueFd fd = create_unnamed_then_link(path, mode);
    if (fd.valid()) return fd;
    if (!unnamed_files_unsupported(errno)) return std::unexpected(last_os_error());
    // Named at once, locked a moment later: a finder in between sees an empty file
    // nobody holds yet, which is what a writer killed at that moment leaves.
    fd.reset(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
    if (!fd.valid()) return std::unexpected(last_os_error());
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_os_error());
    return fd;
}

bool is_held(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // let go with the descriptor
    return errno == EWOULDBLOCK;
}

}  // namespace kestrin::platform
