#include "platform/file_writers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace kestrin::platform {
namespace fs = std::filesystem;

namespace {

// Whether anyone writes the regular file open (read-only) as `fd`.
Writers lease_answer(int fd) {
    // A writer that opens the file while we hold the lease breaks it, and the kernel
    // signals us; its default signal, SIGIO, would end the process. SIGURG is ignored
    // unless someone handles it.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return Writers::none;
    }
    return errno == EAGAIN ? Writers::some : Writers::unknown;
}

}  // namespace

std::optional<FileLook> look_at_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    // A write lease of another process holds the file (someone writes it); a link, or a file we
    // may not read, cannot be opened for reading: then the entry itself tells what it is.
    std::optional<Writers> writers;
    if (!fd.valid()) {
        writers = errno == EWOULDBLOCK ? Writers::some : Writers::unknown;
        fd.reset(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid()) return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    FileLook look{st.st_ino, st.st_nlink, S_ISREG(st.st_mode), Writers::unknown};
    if (look.regular) look.writers = writers ? *writers : lease_answer(fd.get());
    return look;
}

Writers writers_of(const fs::path& path) {
    const auto look = look_at_file(path);
    return look ? look.value().writers : Writers::unknown;
}

bool has_writer(const fs::path& path) {
    return writers_of(path) == Writers::some;
}

}  // namespace kestrin::platform
