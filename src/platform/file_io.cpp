/*
 * Thin wrappers over the system's descriptor calls for reading, writing, copying, seeking and
 * resizing files, each turning a failure into a std::error_code from last_os_error. The
 * single-call functions retry only when a signal broke the call off (EINTR) and otherwise hand
 * back whatever count the kernel gave. The write_all forms loop until every byte is taken. The
 * path-based helpers open a close-on-exec descriptor of their own and never hand it back.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace kestrin::platform {

// errno is looked at only when read returned -1, so a stale errno from an earlier call never turns
// a success into a retry.
std::expected<std::size_t, std::error_code> read_some(const UniqueFd& fd, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

std::expected<std::size_t, std::error_code> read_at(const UniqueFd& fd, std::span<std::byte> buffer,
                                                    std::uint64_t offset) {
    for (;;) {
        // The offset goes to pread, so the shared file position that read_some moves stays where
        // it was.
        const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

std::expected<std::size_t, std::error_code> write_some(const UniqueFd& fd, std::span<const std::byte> bytes) {
    for (;;) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

std::expected<std::size_t, std::error_code> copy_range(const UniqueFd& in, const UniqueFd& out,
                                                       std::size_t length) {
    for (;;) {
        // Null offsets make the kernel read and write at each descriptor's own position and move
        // both positions by the bytes copied.
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, length, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

std::expected<void, std::error_code> write_all(const UniqueFd& fd, std::string_view bytes) {
    std::size_t done = 0;
    // Each pass writes what is still left: after a short write of 6 of 10 bytes, done is 6 and the
    // next call asks for the remaining 4.
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        done += static_cast<std::size_t>(w);
    }
    return {};
}

std::expected<void, std::error_code> write_all_at(const UniqueFd& fd, std::span<const std::byte> bytes,
                                                  std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t w = ::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        // A write that takes nothing would leave the loop asking forever for the same bytes, so it
        // ends as EIO.
        if (w == 0) return std::unexpected(os_error(EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(w));
        offset += static_cast<std::uint64_t>(w);
    }
    return {};
}

std::expected<UniqueFd, std::error_code> reopen_for_reading(const UniqueFd& fd) {
    // For fd 7 this is /proc/self/fd/7; opening that entry reaches the open file itself, with a
    // file position of its own.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    UniqueFd again(::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!again.valid()) return std::unexpected(last_os_error());
    return again;
}

// Offset 0 and length 0 cover the whole file; the result is dropped, the advice being a hint only.
void advise_sequential(const UniqueFd& fd) {
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::error_code> create_new_file(const std::filesystem::path& path, unsigned mode) {
    // O_EXCL with O_CREAT fails with EEXIST when any entry, a symbolic link included, already has
    // the name.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd.valid()) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, std::error_code> overwrite_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_os_error());
    if (auto written = write_all(fd, bytes); !written) return written;
    // The close is checked, since an error in the written data can first be reported there.
    if (fd.close() != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, std::error_code> truncate_file(const UniqueFd& fd, std::uint64_t length) {
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<std::uint64_t, std::error_code> seek(const UniqueFd& fd, std::int64_t offset, SeekFrom from) {
    const int whence = from == SeekFrom::start ? SEEK_SET : from == SeekFrom::current ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd.get(), static_cast<off_t>(offset), whence);
    if (at < 0) return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(at);
}

std::expected<void, std::error_code> append_to_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
    // O_APPEND puts every write at the file's current end, and O_NOFOLLOW fails when the last name
    // is a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_os_error());
    if (auto written = write_all(fd, bytes); !written) return written;
    if (fd.close() != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, std::error_code> set_permissions(const UniqueFd& fd, unsigned mode) {
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_os_error());
    return {};
}

}  // namespace kestrin::platform
