#include "platform/file_writers.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "platform/fs_watcher.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::platform {
namespace fs = std::filesystem;

Writers writers_of(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (fd.get() < 0) return errno == EWOULDBLOCK ? Writers::some : Writers::unknown;
    // A writer that opens the file while we hold the lease breaks it, and the kernel
    // signals us; its default signal, SIGIO, would end the process. SIGURG is ignored
    // unless someone handles it.
    ::fcntl(fd.get(), F_SETSIG, SIGURG);
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return Writers::none;
    }
    return errno == EAGAIN ? Writers::some : Writers::unknown;
}

bool has_writer(const fs::path& path) {
    return writers_of(path) == Writers::some;
}

}  // namespace kestrin::platform
