// The archive reader: every entry written below the output folder, never through
// a symbolic link found there.
#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "core/compression/zip.hpp"
#include "core/compression/zip_paths.hpp"
#include "platform/file_io.hpp"
#include "platform/file_status.hpp"
#include "platform/folder_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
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

bool is_symlink_at(const Fd& dir, const std::string& name) {
    const auto st = platform::link_status_at(dir, name);
    return st && st->is_link();
}

// Opens (creating when missing) the folders `parts[0..count)` below `root`
// without following a symbolic link at any step.
std::expected<Fd, CompressionError> open_folders(const Fd& root, const std::vector<std::string>& parts,
                                                 std::size_t count, const fs::path& shown) {
    auto first = platform::duplicate(root);
    if (!first) return std::unexpected(CompressionError::io(first.error()));
    Fd dir = std::move(*first);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        auto next = platform::open_folder_no_follow_at(dir, part);
        if (!next && next.error() == platform::os_error(ENOENT)) {
            if (auto made = platform::make_folder_at(dir, part, 0755);
                !made && made.error() != platform::os_error(EEXIST))
                return std::unexpected(CompressionError::io(made.error()));
            next = platform::open_folder_no_follow_at(dir, part);
        }
        if (!next) {
            if (is_symlink_at(dir, part))
                return std::unexpected(CompressionError::directory_traversal(shown.string()));
            return std::unexpected(CompressionError::io(next.error()));
        }
        dir = std::move(*next);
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
    auto root = platform::open_folder_no_follow(folder);
    if (root) return std::move(*root);
    if (root.error() == platform::os_error(ELOOP) || root.error() == platform::os_error(ENOTDIR)) {
        if (const auto st = platform::link_status(folder); st && st->is_link()) {
            return std::unexpected(CompressionError::directory_traversal(folder.string()));
        }
    }
    return std::unexpected(CompressionError::io(root.error()));
}

// Copies the entry's bytes into `out`; the number written.
std::expected<std::uint64_t, CompressionError> copy_entry(zip_t* za, zip_uint64_t index, zip_file_t* entry,
                                                          const Fd& out, std::vector<char>& buffer) {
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
        if (auto ok = platform::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !ok)
            return std::unexpected(CompressionError::io(ok.error()));
    }
    return written;
}

// Writes one entry below `root`: a folder entry makes its folders, a file entry its
// file. Adds what it wrote to `result`.
std::expected<void, CompressionError> extract_entry(zip_t* za, zip_int64_t i, const Fd& root,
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

    auto written = copy_entry(za, index, entry.get(), out, buffer);
    if (!written) return std::unexpected(written.error());
    result.bytes_extracted += *written;
    ++result.files_extracted;
    return {};
}

}  // namespace

std::expected<ExtractionResult, CompressionError> extract_archive(
    const fs::path& archive, const std::optional<fs::path>& output_folder) {
    if (!platform::file_status(archive)) {
        return std::unexpected(CompressionError::file_not_found(archive.string()));
    }

    ExtractionResult result;
    result.output_folder = output_folder ? *output_folder : default_output_folder(archive);
    if (auto ready = prepare_output_folder(result.output_folder); !ready)
        return std::unexpected(ready.error());
    const auto archive_stat = platform::file_status(archive);
    if (!archive_stat) return std::unexpected(CompressionError::io(archive_stat.error()));
    result.archive_size = archive_stat->size;

    auto za = open_archive(archive);
    if (!za) return std::unexpected(za.error());
    const zip_int64_t count = zip_get_num_entries(za->get(), 0);
    if (auto guarded = check_declared_sizes(za->get(), count, result.archive_size); !guarded)
        return std::unexpected(guarded.error());

    // Opened at the first entry: an archive without entries needs no folder.
    Fd root;
    std::vector<char> buffer(kCopySize);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (!root.valid()) {
            auto opened = open_output_root(result.output_folder);
            if (!opened) return std::unexpected(opened.error());
            root = std::move(*opened);
        }
        if (auto done = extract_entry(za->get(), i, root, buffer, result); !done)
            return std::unexpected(done.error());
    }
    return result;
}

}  // namespace kestrin::core::compression
