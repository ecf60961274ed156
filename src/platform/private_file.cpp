#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/uuid.hpp"

namespace kestrin::platform {
namespace {

// O_EXCL with a random name: no one else picks it, and nothing that is already there is opened.
// O_NONBLOCK so that an open can never wait, whatever the name turns out to be.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    return path.parent_path() / ("." + path.filename().string() + "." + Uuid::new_v4().short_string() +
                                 Uuid::new_v4().short_string() + ".tmp");
}

std::expected<void, std::error_code> fill_and_close(UniqueFd fd, std::string_view bytes) {
    // The umask may have taken bits away, never added any; 0600 is set outright all the same.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_os_error());
    if (auto w = write_all(fd, bytes); !w) return w;
    if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error());
    if (fd.close() != 0) return std::unexpected(last_os_error());
    return {};
}

}  // namespace

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::string_view bytes) {
    const std::filesystem::path temp = temporary_beside(path);
    UniqueFd fd(::open(temp.c_str(), kCreateFlags, 0600));
    if (!fd.valid()) return std::unexpected(last_os_error());
    auto filled = fill_and_close(std::move(fd), bytes);
    if (filled && ::rename(temp.c_str(), path.c_str()) != 0) filled = std::unexpected(last_os_error());
    if (!filled) ::unlink(temp.c_str());
    return filled;
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    auto fd = open_regular_file(path);
    if (!fd) {
        if (fd.error().kind == OpenFailure::Kind::not_regular)
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        return std::unexpected(fd.error().error);
    }
    std::string text;
    std::byte buffer[8192];
    for (;;) {
        const auto r = read_some(*fd, buffer);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return text;
        text.append(reinterpret_cast<const char*>(buffer), *r);
    }
}

}  // namespace kestrin::platform
