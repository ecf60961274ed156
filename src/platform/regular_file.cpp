#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace kestrin::platform {
namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// openat2 refuses a link on any component; kernels without it (before 5.6), and
// sandboxes whose system-call filter answers EPERM for calls it does not know, get
// O_NOFOLLOW, which covers the last one.
int open_without_links(const std::filesystem::path& path) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kReadFlags | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    return ::open(path.c_str(), kReadFlags | O_NOFOLLOW);
}

}  // namespace

std::string OpenFailure::text(const std::filesystem::path& path) const {
    const std::string shown = to_utf8_lossy(path.native());
    switch (kind) {
        case Kind::not_regular:
            return shown + " is not a regular file";
        case Kind::link:
            return shown + " is reached through a symbolic link";
        case Kind::system:
            break;
    }
    return shown + ": " + error.message();
}

std::expected<UniqueFd, OpenFailure> open_regular_file(const std::filesystem::path& path, SourceLinks links) {
    UniqueFd fd(links == SourceLinks::refuse ? open_without_links(path) : ::open(path.c_str(), kReadFlags));
    if (!fd.valid()) {
        const std::error_code error = last_os_error();
        if (links == SourceLinks::refuse && error.value() == ELOOP) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::link, error});
        }
        // A socket cannot be opened at all (ENXIO): still, say what it is.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::not_regular, error});
        }
        return std::unexpected(OpenFailure{OpenFailure::Kind::system, error});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(OpenFailure{OpenFailure::Kind::system, last_os_error()});
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(OpenFailure{OpenFailure::Kind::system, os_error(EISDIR)});
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{OpenFailure::Kind::not_regular, {}});
    // Reads of a regular file never wait anyway; blocking mode keeps copy_file_range
    // and friends from seeing EAGAIN on file systems that pass the flag on.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(OpenFailure{OpenFailure::Kind::system, last_os_error()});
    }
    return fd;
}

}  // namespace kestrin::platform
