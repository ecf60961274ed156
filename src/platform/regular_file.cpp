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

std::unexpected<OpenFailure> failure(OpenFailure::Kind kind, std::error_code error = {}) {
    return std::unexpected(OpenFailure{kind, error, {}});
}

// Takes O_NONBLOCK off again: it only kept the open itself from waiting. `flags` are those
// the file was opened with; F_SETFL leaves the access mode and the creation flags alone.
std::expected<void, OpenFailure> make_blocking(int fd, int flags) {
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failure(OpenFailure::Kind::system, last_os_error());
    }
    return {};
}

std::unexpected<OpenFailure> refused(std::string text) {
    return std::unexpected(OpenFailure{OpenFailure::Kind::refused, {}, std::move(text)});
}

// Removes `name` from `dir` when it still is the file `fd` created.
void remove_created(int dir, const char* name, const UniqueFd& fd) {
    struct stat here {};
    struct stat mine {};
    if (::fstatat(dir, name, &here, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd.get(), &mine) == 0 &&
        here.st_dev == mine.st_dev && here.st_ino == mine.st_ino)
        ::unlinkat(dir, name, 0);
}

// Opens `name` in `dir`, creating it exclusively where nothing is there, so that the caller
// knows whether the file is one it made.
UniqueFd open_or_create(int dir, const char* name, int flags, unsigned mode, bool& created) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::openat(dir, name, flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode)));
        if (fd.valid() || errno != EEXIST) {
            created = fd.valid();
            return fd;
        }
        fd.reset(::openat(dir, name, flags));
        if (fd.valid() || errno != ENOENT) return fd;  // gone in between: try creating again
    }
    return UniqueFd();
}

// Without O_NONBLOCK, opening a FIFO for writing waits for a reader for ever, and
// O_TRUNC would act before anyone knew what the file is. So the open neither waits
// nor cuts; the file is cut only once fstat says it is a regular one that holds data.
std::expected<UniqueFd, OpenFailure> open_for_writing(int dir, const std::string& name, unsigned mode,
                                                      bool refuse_link, const DestinationCheck& check,
                                                      const FileStatus* known_folder, FileStatus* reached) {
    std::optional<FileStatus> folder;
    if (check) {
        if (known_folder != nullptr) {
            folder = *known_folder;
        } else {
            auto status = file_status_of_fd(dir);
            if (!status) return failure(OpenFailure::Kind::system, status.error());
            folder = *status;
        }
        if (auto refusal = check(DestinationAt{*folder, name, nullptr})) return refused(std::move(*refusal));
    }
    int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (refuse_link) flags |= O_NOFOLLOW;
    bool created = false;
    UniqueFd fd = open_or_create(dir, name.c_str(), flags, mode, created);
    if (!fd.valid()) {
        const std::error_code error = last_os_error();
        struct stat st {};
        const bool seen = ::fstatat(dir, name.c_str(), &st, refuse_link ? AT_SYMLINK_NOFOLLOW : 0) == 0;
        if (seen && S_ISLNK(st.st_mode)) return failure(OpenFailure::Kind::link, error);
        // A FIFO without a reader answers ENXIO, a socket ENXIO too: say what it is.
        if (seen && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            return failure(OpenFailure::Kind::not_regular, error);
        }
        return failure(OpenFailure::Kind::system, error);
    }
    const auto opened = file_status(fd);
    if (!opened) return failure(OpenFailure::Kind::system, opened.error());
    if (!opened->is_regular()) return failure(OpenFailure::Kind::not_regular);
    if (reached != nullptr) *reached = *opened;
    if (check) {
        if (auto refusal = check(DestinationAt{*folder, name, &*opened})) {
            if (created) remove_created(dir, name.c_str(), fd);
            return refused(std::move(*refusal));
        }
    }
    if (auto blocking = make_blocking(fd.get(), flags); !blocking) return std::unexpected(blocking.error());
    // Only a file that holds data is emptied: on ext4 a truncate to 0 marks the file
    // for a flush at its close, which would write a whole new copy to disk before the
    // close returns.
    if (opened->size != 0 && ::ftruncate(fd.get(), 0) != 0) {
        return failure(OpenFailure::Kind::system, last_os_error());
    }
    return fd;
}

}  // namespace

std::string OpenFailure::text(const std::filesystem::path& path) const {
    const std::string shown = to_utf8_lossy(path.native());
    switch (kind) {
        case Kind::not_regular:
            return shown + " is not a regular file";
        case Kind::link:
            return shown + " is reached through a symbolic link";
        case Kind::refused:
            return refusal;
        case Kind::system:
            break;
    }
    return shown + ": " + error.message();
}

std::expected<OpenedRegularFile, OpenFailure> open_regular_file_with_status(const std::filesystem::path& path,
                                                                            SourceLinks links) {
    const bool no_links = links == SourceLinks::refuse;
    UniqueFd fd(no_links ? open_without_links(path) : ::open(path.c_str(), kReadFlags));
    if (!fd.valid()) {
        const std::error_code error = last_os_error();
        if (no_links && error.value() == ELOOP) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::link, error, {}});
        }
        // A socket cannot be opened at all (ENXIO): still, say what it is.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            return std::unexpected(OpenFailure{OpenFailure::Kind::not_regular, error, {}});
        }
        return std::unexpected(OpenFailure{OpenFailure::Kind::system, error, {}});
    }
    const auto status = file_status(fd);
    if (!status) return std::unexpected(OpenFailure{OpenFailure::Kind::system, status.error(), {}});
    if (status->is_directory()) {
        return std::unexpected(OpenFailure{OpenFailure::Kind::system, os_error(EISDIR), {}});
    }
    if (!status->is_regular()) return std::unexpected(OpenFailure{OpenFailure::Kind::not_regular, {}, {}});
    // Reads of a regular file never wait anyway; blocking mode keeps copy_file_range
    // and friends from seeing EAGAIN on file systems that pass the flag on.
    if (auto blocking = make_blocking(fd.get(), no_links ? kReadFlags | O_NOFOLLOW : kReadFlags); !blocking)
        return std::unexpected(blocking.error());
    return OpenedRegularFile{std::move(fd), *status};
}

std::expected<UniqueFd, OpenFailure> open_regular_file(const std::filesystem::path& path, SourceLinks links) {
    auto opened = open_regular_file_with_status(path, links);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(opened->fd);
}

std::expected<UniqueFd, OpenFailure> open_destination_file(const std::filesystem::path& path, unsigned mode,
                                                           const DestinationCheck& check) {
    // Opened in its folder, so that the check sees the folder the name lands in.
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return failure(OpenFailure::Kind::system, last_os_error());
    const std::string name = path.has_filename() ? path.filename().native() : std::string(".");
    return open_for_writing(dir.get(), name, mode, true, check, nullptr, nullptr);
}

std::expected<UniqueFd, OpenFailure> open_destination_file_at(int dir, const std::string& name, unsigned mode,
                                                              const DestinationCheck& check,
                                                              const FileStatus* folder, FileStatus* reached) {
    return open_for_writing(dir, name, mode, true, check, folder, reached);
}

}  // namespace kestrin::platform
