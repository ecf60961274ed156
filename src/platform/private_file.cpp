#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/file_io.hpp"
#include "platform/held_file.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/uuid.hpp"

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;

// O_EXCL with a random name: no one else picks it, and nothing that is already there is opened.
// O_NONBLOCK so that an open can never wait, whatever the name turns out to be.
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kRandomPartLength = 16;  // two short UUID strings: lower-case hex

// How often a write takes a new temporary name after a clean-up removed the one it had made.
constexpr int kTemporaryAttempts = 3;

// "." target ".": how every temporary name of a write of `target` begins. Built by appending, as
// `"." + std::string(...)` makes GCC 12 at -O2 see an overlapping copy that is not there.
std::string temporary_prefix(std::string_view target) {
    std::string prefix;
    prefix.reserve(target.size() + 2);
    prefix += '.';
    prefix += target;
    prefix += '.';
    return prefix;
}

fs::path temporary_beside(const fs::path& path) {
    std::string name = temporary_prefix(path.filename().native());
    name += Uuid::new_v4().short_string();
    name += Uuid::new_v4().short_string();
    name += kTemporarySuffix;
    return path.parent_path() / name;
}

// A temporary file made for a write and held by it: the lock tells a clean-up that its writer is
// still at work. It is locked before its name appears where the file system allows, so a
// clean-up running at the same moment never takes it; elsewhere a clean-up may remove it
// between its creation and the lock, and the result is empty (try again).
std::expected<UniqueFd, std::error_code> create_held_temporary(const fs::path& temp) {
    auto fd = create_held_file(temp, 0600);
    if (!fd && fd.error() == std::errc::operation_would_block) {
        ::unlink(temp.c_str());  // a clean-up took it for a leftover
        return UniqueFd();
    }
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_os_error());
    if (st.st_nlink == 0) return UniqueFd();  // removed by a clean-up before the lock was taken
    return fd;
}

std::expected<void, std::error_code> fill(const UniqueFd& fd, std::string_view bytes) {
    // The umask may have taken bits away, never added any; 0600 is set outright all the same.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_os_error());
    if (auto w = write_all(fd, bytes); !w) return w;
    if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error());
    return {};
}

// Writes `bytes` to a held temporary file beside `path` and hands it to `place` (which puts it at
// `path`) while it is still held; the temporary name is gone afterwards, whatever happened.
template <typename Place>
std::expected<void, std::error_code> write_through_temporary(const fs::path& path, std::string_view bytes,
                                                             Place place) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        const fs::path temp = temporary_beside(path);
        auto fd = create_held_temporary(temp);
        if (!fd) return std::unexpected(fd.error());
        if (!fd->valid()) continue;
        auto done = fill(*fd, bytes);
        if (done) done = place(temp);
        if (!done) ::unlink(temp.c_str());
        if (done && fd->close() != 0) return std::unexpected(last_os_error());
        return done;
    }
    return std::unexpected(os_error(EAGAIN));
}

bool is_lower_hex(std::string_view s) {
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Whether `name` is one of the temporary names a write of `target` (or of a file named after it)
// makes: "." target "." [anything "."] 16 hex ".tmp".
bool is_temporary_name_of(std::string_view name, std::string_view target) {
    const std::string prefix = temporary_prefix(target);
    if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return false;
    const std::string_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - kTemporarySuffix.size());
    if (middle.size() < kRandomPartLength) return false;
    const std::string_view random = middle.substr(middle.size() - kRandomPartLength);
    const std::string_view before = middle.substr(0, middle.size() - kRandomPartLength);
    return is_lower_hex(random) && (before.empty() || before.ends_with('.'));
}

// Removes `file` when it is a regular file of this user that no writer holds.
bool remove_if_abandoned(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its writer is still at work
    // While the lock is ours no writer renames it, so the name still means the file checked.
    struct stat named {};
    if (::lstat(file.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return false;
    return ::unlink(file.c_str()) == 0;
}

}  // namespace

std::expected<void, std::error_code> write_private_file(const fs::path& path, std::string_view bytes) {
    return write_through_temporary(path, bytes,
                                   [&path](const fs::path& temp) -> std::expected<void, std::error_code> {
                                       if (::rename(temp.c_str(), path.c_str()) != 0)
                                           return std::unexpected(last_os_error());
                                       return {};
                                   });
}

std::expected<void, std::error_code> write_new_private_file(const fs::path& path, std::string_view bytes) {
    return write_through_temporary(path, bytes,
                                   [&path](const fs::path& temp) -> std::expected<void, std::error_code> {
                                       // A link never replaces what is there; the temporary name then goes.
                                       if (::link(temp.c_str(), path.c_str()) != 0)
                                           return std::unexpected(last_os_error());
                                       ::unlink(temp.c_str());
                                       return {};
                                   });
}

std::vector<fs::path> remove_abandoned_temporaries(const fs::path& path) {
    std::vector<fs::path> removed;
    const std::string target = path.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path();
        if (is_temporary_name_of(file.filename().string(), target) && remove_if_abandoned(file))
            removed.push_back(file);
    }
    return removed;
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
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
