#include "platform/folder_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>

#include "platform/file_io.hpp"
#include "platform/os_error.hpp"

namespace kestrin::platform {
namespace {

// More than any record of ours; a longer file is not one.
constexpr std::size_t kRecordLimit = 4096;

std::unexpected<FolderLockError> lock_failure(FolderLockError::Kind kind, std::error_code error = {}) {
    FolderLockError e;
    e.kind = kind;
    e.error = error;
    return std::unexpected(std::move(e));
}

// "<pid> <program>\n": what the one turned away reads.
std::string holder_record() {
    return std::to_string(::getpid()) + " " + program_invocation_short_name + "\n";
}

bool process_runs(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The holder as its record names it. A record left by a holder that is gone (one killed before it
// could empty it, read while its successor has not yet written its own) names nobody.
std::optional<LockHolder> read_holder(const UniqueFd& fd) {
    std::array<std::byte, kRecordLimit> buffer{};
    const auto read = read_at(fd, buffer, 0);
    if (!read || *read == 0 || *read == buffer.size()) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), *read);
    const std::size_t space = text.find(' ');
    const std::size_t end = text.find('\n');
    if (space == std::string_view::npos || end == std::string_view::npos || end < space) return std::nullopt;
    pid_t pid = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + space, pid);
    if (ec != std::errc() || ptr != text.data() + space || pid <= 0 || !process_runs(pid))
        return std::nullopt;
    return LockHolder{pid, std::string(text.substr(space + 1, end - space - 1))};
}

int flock_retrying(int fd, int operation) {
    int rc = 0;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

std::expected<FolderLock, FolderLockError> FolderLock::take(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / kFileName;
    // Never waiting (a FIFO under the name) and never through a link: the lock file is ours.
    UniqueFd fd(
        ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd.valid()) return lock_failure(FolderLockError::Kind::failed, last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return lock_failure(FolderLockError::Kind::failed, last_os_error());
    if (!S_ISREG(st.st_mode)) return lock_failure(FolderLockError::Kind::not_regular);
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return lock_failure(FolderLockError::Kind::failed, last_os_error());
        FolderLockError in_use;
        in_use.kind = FolderLockError::Kind::in_use;
        in_use.holder = read_holder(fd);
        return std::unexpected(std::move(in_use));
    }
    // The record only helps a message; the lock holds without it.
    if (::ftruncate(fd.get(), 0) == 0) static_cast<void>(write_all(fd, holder_record()));
    return FolderLock(std::move(fd));
}

FolderLock::~FolderLock() {
    if (fd_.valid()) static_cast<void>(::ftruncate(fd_.get(), 0));
}

}  // namespace kestrin::platform
