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
// The record's second line once its holder has begun to end.
constexpr std::string_view kEndingLine = "ending\n";

std::unexpected<FolderLockError> lock_failure(FolderLockError::Kind kind, std::error_code error = {}) {
    FolderLockError e;
    e.kind = kind;
    e.error = error;
    return std::unexpected(std::move(e));
}

// "<pid> <program>\n", then "ending\n" once it ends: what the one turned away reads.
std::string holder_record() {
    return std::to_string(::getpid()) + " " + program_invocation_short_name + "\n";
}

bool process_runs(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The record inside the open folder, opened without ever waiting (a FIFO under the name) and
// never through a link.
UniqueFd open_record(const UniqueFd& folder, int flags) {
    return UniqueFd(::openat(folder.get(), std::string(FolderLock::kFileName).c_str(),
                             flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
}

bool is_regular(const UniqueFd& fd) {
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// The holder as its record names it. A record left by a holder that is gone (one killed before it
// could empty it, read while its successor has not yet written its own), a missing record or one
// that is not a regular file names nobody.
std::optional<LockHolder> read_holder(const UniqueFd& folder) {
    const UniqueFd fd = open_record(folder, O_RDONLY);
    if (!fd.valid() || !is_regular(fd)) return std::nullopt;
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
    return LockHolder{pid, std::string(text.substr(space + 1, end - space - 1)),
                      text.substr(end + 1).starts_with(kEndingLine)};
}

int flock_retrying(int fd, int operation) {
    int rc = 0;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Locks `fd` without waiting: nothing when it is ours now, else why not.
std::optional<FolderLockError> lock_or_why(const UniqueFd& fd, const UniqueFd& folder) {
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::nullopt;
    FolderLockError e;
    if (errno != EWOULDBLOCK) {
        e.error = last_os_error();
        return e;
    }
    e.kind = FolderLockError::Kind::in_use;
    e.holder = read_holder(folder);
    return e;
}

}  // namespace

std::expected<FolderLock, FolderLockError> FolderLock::take(const std::filesystem::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!dir.valid()) return lock_failure(FolderLockError::Kind::failed, last_os_error());
    if (auto refused = lock_or_why(dir, dir)) return std::unexpected(std::move(*refused));
    // The record is touched only once the folder is ours: a newcomer never empties it.
    UniqueFd record = open_record(dir, O_RDWR | O_CREAT);
    if (!record.valid()) return lock_failure(FolderLockError::Kind::failed, last_os_error());
    if (!is_regular(record)) return lock_failure(FolderLockError::Kind::not_regular);
    if (auto refused = lock_or_why(record, dir)) return std::unexpected(std::move(*refused));
    auto identity = file_status(dir);
    if (!identity) return lock_failure(FolderLockError::Kind::failed, identity.error());
    // The record only helps a message; the lock holds without it.
    if (::ftruncate(record.get(), 0) == 0) static_cast<void>(write_all(record, holder_record()));
    return FolderLock(std::move(dir), std::move(record), *identity);
}

void FolderLock::mark_ending() {
    if (!record_.valid()) return;
    const std::string marked = holder_record() + std::string(kEndingLine);
    // Written from the start again: the first record left the offset at its end.
    if (::ftruncate(record_.get(), 0) == 0 && ::lseek(record_.get(), 0, SEEK_SET) == 0)
        static_cast<void>(write_all(record_, marked));
}

void FolderLock::clear_record() {
    if (record_.valid()) static_cast<void>(::ftruncate(record_.get(), 0));
}

FolderLock::~FolderLock() {
    clear_record();
}

}  // namespace kestrin::platform
