// The archive reader: every entry written below the output folder, never through
// a symbolic link found there.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "core/compression/zip.hpp"
#include "core/compression/zip_paths.hpp"
#include "platform/regular_file.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::compression {
namespace {

using Fd = platform::UniqueFd;

namespace fs = std::filesystem;

constexpr std::size_t kCopySize = 65536;
// Deflate cannot expand data by more than about 1032 times; entries that claim
// more in total than this many times the archive's length overlap or lie.
constexpr std::uint64_t kMaxExpansion = 1100;
constexpr std::uint64_t kExpansionSlack = 1 << 20;

CompressionError errno_error() {
    return CompressionError::io(platform::last_os_error());
}

// A file that could not be opened as a regular one: a FIFO or a device in its place
// is named, a symbolic link is a way out of the output folder.
CompressionError open_error(const platform::OpenFailure& failure, const fs::path& shown) {
    switch (failure.kind) {
        case platform::OpenFailure::Kind::link:
            return CompressionError::directory_traversal(shown.string());
        case platform::OpenFailure::Kind::not_regular:
            return CompressionError::io(failure.text(shown));
        case platform::OpenFailure::Kind::system:
            break;
    }
    return CompressionError::io(failure.error);
}

struct ZipClose {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::vector<std::string> split(const std::string& rel) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= rel.size()) {
        const auto slash = rel.find('/', i);
        std::string piece = rel.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    return out;
}

bool is_symlink_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (creating when missing) the folders `parts[0..count)` below `root`
// without following a symbolic link at any step.
std::expected<Fd, CompressionError> open_folders(int root, const std::vector<std::string>& parts,
                                                 std::size_t count, const fs::path& shown) {
    Fd dir(::dup(root));
    if (dir.get() < 0) return std::unexpected(errno_error());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected(errno_error());
            fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            if (is_symlink_at(dir.get(), part))
                return std::unexpected(CompressionError::directory_traversal(shown.string()));
            return std::unexpected(errno_error());
        }
        dir = Fd(fd);
    }
    return dir;
}

fs::path default_output_folder(const fs::path& archive) {
    const std::string text = archive.string();
    const auto trimmed = detail::trim_trailing_separators(text);
    const auto at = detail::last_name_offset(trimmed);
    const std::string_view name = trimmed.substr(at);
    if (name.empty() || name == "/" || name == "..") return fs::path(".");
    const auto dot = detail::extension_dot(name);
    return fs::path(std::string(trimmed.substr(0, at)) + std::string(dot ? name.substr(0, *dot) : name));
}

using ZipArchive = std::unique_ptr<zip_t, ZipClose>;
using ZipEntry = std::unique_ptr<zip_file_t, ZipFileClose>;

CompressionError zip_code_error(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return CompressionError::zip(std::move(text));
}

// The output folder itself must not be a link either: a link made in its place
// would carry every entry elsewhere.
std::expected<void, CompressionError> prepare_output_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
        return std::unexpected(CompressionError::directory_traversal(folder.string()));
    }
    if (const auto st = fs::status(folder, ec); ec || st.type() == fs::file_type::not_found) {
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(CompressionError::io(ec));
    }
    return {};
}

std::expected<ZipArchive, CompressionError> open_archive(const fs::path& archive) {
    // Never waits on a FIFO in the archive's place.
    auto opened = platform::open_regular_file(archive);
    if (!opened) return std::unexpected(open_error(opened.error(), archive));
    Fd archive_fd = std::move(*opened);
    int code = 0;
    ZipArchive za(zip_fdopen(archive_fd.get(), ZIP_RDONLY, &code));
    if (!za) return std::unexpected(zip_code_error(code));
    (void)archive_fd.release();  // owned by the archive now
    return za;
}

// Zip-bomb guard, before anything is written.
std::expected<void, CompressionError> check_declared_sizes(zip_t* za, zip_int64_t count,
                                                           std::uint64_t archive_size) {
    std::uint64_t declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
            declared = st.size > std::numeric_limits<std::uint64_t>::max() - declared
                           ? std::numeric_limits<std::uint64_t>::max()
                           : declared + st.size;
        }
    }
    const std::uint64_t cap =
        archive_size > (std::numeric_limits<std::uint64_t>::max() - kExpansionSlack) / kMaxExpansion
            ? std::numeric_limits<std::uint64_t>::max()
            : archive_size * kMaxExpansion + kExpansionSlack;
    if (declared > cap) {
        return std::unexpected(CompressionError::failed(fmt::format(
            "Archive entries would expand to {} bytes, more than {} bytes allowed for an archive of {} bytes",
            declared, cap, archive_size)));
    }
    return {};
}

std::expected<Fd, CompressionError> open_output_root(const fs::path& folder) {
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() >= 0) return root;
    if (errno == ELOOP || errno == ENOTDIR) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(CompressionError::directory_traversal(folder.string()));
        }
    }
    return std::unexpected(errno_error());
}

std::expected<void, CompressionError> write_all(int fd, const char* p, std::size_t left) {
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error());
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    return {};
}

// Copies the entry's bytes into `out`; the number written.
std::expected<std::uint64_t, CompressionError> copy_entry(zip_t* za, zip_uint64_t index, zip_file_t* entry,
                                                          int out, std::vector<char>& buffer) {
    zip_stat_t st;
    const bool sized = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    std::uint64_t written = 0;
    while (true) {
        const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(CompressionError::io(zip_file_strerror(entry)));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // Never more than the entry declared (the bomb guard counted that).
        if (sized && written > st.size) return std::unexpected(zip_code_error(ZIP_ER_INCONS));
        if (auto ok = write_all(out, buffer.data(), static_cast<std::size_t>(n)); !ok)
            return std::unexpected(ok.error());
    }
    return written;
}

// Writes one entry below `root`: a folder entry makes its folders, a file entry its
// file. Adds what it wrote to `result`.
std::expected<void, CompressionError> extract_entry(zip_t* za, zip_int64_t i, int root,
                                                    std::vector<char>& buffer, ExtractionResult& result) {
    const auto index = static_cast<zip_uint64_t>(i);
    ZipEntry entry(zip_fopen_index(za, index, 0));
    if (!entry) {
        return std::unexpected(CompressionError::failed(
            fmt::format("Failed to open file {}: {}", i, zip_error_strerror(zip_get_error(za)))));
    }
    const char* raw = zip_get_name(za, index, 0);
    const std::string raw_name = raw ? raw : "";
    const auto parts = split(sanitize_entry_name(raw_name));
    fs::path joined = result.output_folder;
    for (const auto& p : parts) joined /= p;

    const bool folder_entry = !raw_name.empty() && raw_name.back() == '/';
    if (folder_entry || parts.empty()) {
        auto dir = open_folders(root, parts, parts.size(), joined);
        if (!dir) return std::unexpected(dir.error());
        if (folder_entry) return {};
    }
    auto parent = open_folders(root, parts, parts.empty() ? 0 : parts.size() - 1, joined);
    if (!parent) return std::unexpected(parent.error());

    // A name that is nothing but separators names the output folder itself.
    const std::string leaf = parts.empty() ? "." : parts.back();
    // Link entries are written as plain files holding the link text: nothing
    // here ever creates a link, and the open refuses to write through one, or
    // into a FIFO or a device already there.
    auto opened_out = platform::open_destination_file_at(parent->get(), leaf, 0644);
    if (!opened_out) return std::unexpected(open_error(opened_out.error(), joined));
    const Fd out = std::move(*opened_out);

    auto written = copy_entry(za, index, entry.get(), out.get(), buffer);
    if (!written) return std::unexpected(written.error());
    result.bytes_extracted += *written;
    ++result.files_extracted;
    return {};
}

}  // namespace

std::expected<ExtractionResult, CompressionError> extract_archive(
    const fs::path& archive, const std::optional<fs::path>& output_folder) {
    struct stat archive_stat {};
    if (::stat(archive.c_str(), &archive_stat) != 0) {
        return std::unexpected(CompressionError::file_not_found(archive.string()));
    }

    ExtractionResult result;
    result.output_folder = output_folder ? *output_folder : default_output_folder(archive);
    if (auto ready = prepare_output_folder(result.output_folder); !ready)
        return std::unexpected(ready.error());
    if (::stat(archive.c_str(), &archive_stat) != 0) return std::unexpected(errno_error());
    result.archive_size = static_cast<std::uint64_t>(archive_stat.st_size);

    auto za = open_archive(archive);
    if (!za) return std::unexpected(za.error());
    const zip_int64_t count = zip_get_num_entries(za->get(), 0);
    if (auto guarded = check_declared_sizes(za->get(), count, result.archive_size); !guarded)
        return std::unexpected(guarded.error());

    // Opened at the first entry: an archive without entries needs no folder.
    Fd root;
    std::vector<char> buffer(kCopySize);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (root.get() < 0) {
            auto opened = open_output_root(result.output_folder);
            if (!opened) return std::unexpected(opened.error());
            root = std::move(*opened);
        }
        if (auto done = extract_entry(za->get(), i, root.get(), buffer, result); !done)
            return std::unexpected(done.error());
    }
    return result;
}

}  // namespace kestrin::core::compression
