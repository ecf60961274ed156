// The archive reader: every entry written below the output folder, never through
// a symbolic link found there.
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/compression/zip.hpp"
#include "core/compression/zip_entry_file.hpp"
#include "core/compression/zip_input.hpp"
#include "core/compression/zip_paths.hpp"
#include "platform/file_io.hpp"
#include "platform/file_status.hpp"
#include "platform/folder_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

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
        case platform::OpenFailure::Kind::refused:
            return CompressionError::refused(failure.refusal);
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

// The permission bits an entry recorded, when it recorded Unix ones: the rwx bits
// only, so that no setuid, setgid or sticky bit ever comes out of an archive.
std::optional<unsigned> recorded_mode(zip_t* za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return std::nullopt;
    if (opsys != ZIP_OPSYS_UNIX || (attributes >> 16) == 0) return std::nullopt;
    return (attributes >> 16) & 0777u;
}

constexpr unsigned kDefaultFolderMode = 0755;

// What one extraction knows beyond its entries: the bits recorded for folder entries
// (by their path below the output folder, "" for the output folder itself), the
// folders it made that still wait for their bits, and its count of file entries.
struct FolderModes {
    std::map<std::string, unsigned> recorded;
    std::vector<std::vector<std::string>> made;
    std::uint64_t file_entries = 0;
};

std::string joined_parts(const std::vector<std::string>& parts, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) key += '/';
        key += parts[i];
    }
    return key;
}

// Opens (creating when missing) the folders `parts[0..count)` below `root`
// without following a symbolic link at any step. A folder whose entry recorded its
// bits is made for its owner alone and gets those bits once everything is written.
std::expected<Fd, CompressionError> open_folders(const Fd& root, const std::vector<std::string>& parts,
                                                 std::size_t count, const fs::path& shown,
                                                 FolderModes& modes) {
    auto first = platform::duplicate(root);
    if (!first) return std::unexpected(CompressionError::io(first.error()));
    Fd dir = std::move(*first);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        auto next = platform::open_folder_no_follow_at(dir, part);
        if (!next && next.error() == platform::os_error(ENOENT)) {
            const bool recorded = modes.recorded.contains(joined_parts(parts, i + 1));
            if (auto made = platform::make_folder_at(dir, part, recorded ? 0700 : kDefaultFolderMode);
                !made) {
                if (made.error() != platform::os_error(EEXIST))
                    return std::unexpected(CompressionError::io(made.error()));
            } else if (recorded) {
                modes.made.emplace_back(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
            }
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
// would carry every entry elsewhere. True when this call made it: not when only a folder
// on the way was made, as in "fresh/../kept", which names a folder that was there.
std::expected<bool, CompressionError> prepare_output_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
        return std::unexpected(CompressionError::directory_traversal(folder.string()));
    }
    if (const auto st = fs::status(folder, ec); ec || st.type() == fs::file_type::not_found) {
        const bool made = fs::create_directories(folder, ec);
        if (ec) return std::unexpected(CompressionError::io(ec));
        return made;
    }
    return false;
}

struct OpenedArchive {
    ZipArchive za;
    platform::FileStatus status;  // of the file opened
};

std::expected<OpenedArchive, CompressionError> open_archive(const fs::path& archive) {
    // Never waits on a FIFO in the archive's place.
    auto opened = platform::open_regular_file_with_status(archive);
    if (!opened) return std::unexpected(open_error(opened.error(), archive));
    const platform::FileStatus status = opened->status;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* input = detail::archive_input_source(std::move(opened->fd), status.size, &error);
    ZipArchive za(input ? zip_open_from_source(input, ZIP_RDONLY, &error) : nullptr);
    if (!za) {
        if (input != nullptr) zip_source_free(input);
        const int code = zip_error_code_zip(&error);
        zip_error_fini(&error);
        return std::unexpected(zip_code_error(code));
    }
    zip_error_fini(&error);
    return OpenedArchive{std::move(za), status};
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

// The bits recorded for folder entries, and the number of file entries.
FolderModes scan_entries(zip_t* za, zip_int64_t count) {
    FolderModes modes;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, index, 0);
        const std::string raw_name = raw ? raw : "";
        if (raw_name.empty() || raw_name.back() != '/') {
            ++modes.file_entries;
            continue;
        }
        if (const auto mode = recorded_mode(za, index)) {
            const auto parts = split(sanitize_entry_name(raw_name));
            modes.recorded[joined_parts(parts, parts.size())] = *mode;
        }
    }
    return modes;
}

// Gives the folders this extraction made their recorded bits, the deepest first, so
// that a folder without write permission for its owner is closed after its contents.
std::expected<void, CompressionError> apply_folder_modes(const Fd& root, const FolderModes& modes) {
    for (auto it = modes.made.rbegin(); it != modes.made.rend(); ++it) {
        FolderModes no_create;  // every folder here exists already
        auto dir = open_folders(root, *it, it->size(), fs::path(joined_parts(*it, it->size())), no_create);
        if (!dir) return std::unexpected(dir.error());
        const auto mode = modes.recorded.find(joined_parts(*it, it->size()));
        if (mode == modes.recorded.end()) continue;
        if (auto set = platform::set_permissions(*dir, mode->second); !set)
            return std::unexpected(CompressionError::io(set.error()));
    }
    return {};
}

// The bits of an output folder made for an archive that records none for it (the
// agent's archives hold no entry for the source folder itself): no wider than the
// archive file, which is no more readable than the most private thing in it. None
// for an archive that everyone may read: the folder then gets the usual bits.
std::optional<unsigned> output_folder_mode(unsigned archive_bits) {
    if ((archive_bits & 0044u) == 0044u) return std::nullopt;
    unsigned mode = 0700u;
    if ((archive_bits & 0040u) != 0) mode |= 0050u;
    if ((archive_bits & 0004u) != 0) mode |= 0005u;
    return mode;
}

// The folder the last entry was written in, held open: entries come folder by folder, so
// the next one mostly lands there too, and is written relative to it without walking down
// from the output folder again. Its identity, and whether it is one of the agent's own
// folders, are looked at once, when it is opened.
struct LastEntryFolder {
    std::vector<std::string> parts;  // its path below the output folder
    Fd fd;
    platform::FileStatus status;
    bool own = false;

    [[nodiscard]] bool is(const std::vector<std::string>& wanted, std::size_t count) const {
        return fd.valid() && parts.size() == count && std::equal(parts.begin(), parts.end(), wanted.begin());
    }
};

struct ExtractRun {
    zip_t* za;
    const ZipControl& control;
    FolderModes& modes;
    std::vector<char>& buffer;
    ExtractionResult& result;
    LastEntryFolder& held;
    // This extraction's own part of the temporary names of its files.
    const std::string& token;

    [[nodiscard]] CompressionError stopped() const {
        return CompressionError::stopped(result.files_extracted, modes.file_entries);
    }
};

// The folder `parts[0..count)` below `root`, made where missing (see open_folders): the held
// one when it is that folder, else opened and held in its place.
std::expected<const LastEntryFolder*, CompressionError> folder_at(const ExtractRun& run, const Fd& root,
                                                                  const std::vector<std::string>& parts,
                                                                  std::size_t count, const fs::path& shown) {
    LastEntryFolder& held = run.held;
    if (held.is(parts, count)) return &held;
    auto dir = open_folders(root, parts, count, shown, run.modes);
    if (!dir) return std::unexpected(dir.error());
    const auto status = platform::file_status(*dir);
    if (!status) return std::unexpected(CompressionError::io(status.error()));
    held.own = run.control.guard && run.control.guard->own_folder(*status);
    held.fd = std::move(*dir);
    held.status = *status;
    held.parts.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    return &held;
}

// Copies the entry's bytes into `out`; the number written.
std::expected<std::uint64_t, CompressionError> copy_entry(const ExtractRun& run, zip_uint64_t index,
                                                          zip_file_t* entry, const detail::EntryFile& out) {
    zip_t* za = run.za;
    std::vector<char>& buffer = run.buffer;
    zip_stat_t st;
    const bool sized = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    std::uint64_t written = 0;
    while (true) {
        if (run.control.stop.stop_requested()) return std::unexpected(run.stopped());
        const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(CompressionError::io(zip_file_strerror(entry)));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // Never more than the entry declared (the bomb guard counted that).
        if (sized && written > st.size) return std::unexpected(zip_code_error(ZIP_ER_INCONS));
        if (auto ok =
                platform::write_all(out.fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !ok)
            return std::unexpected(out.failed(ok.error()));
    }
    return written;
}

// Writes one entry below `root`: a folder entry makes its folders, a file entry its
// file. Adds what it wrote to `result`.
std::expected<void, CompressionError> extract_entry(const ExtractRun& run, zip_int64_t i, const Fd& root) {
    zip_t* za = run.za;
    ExtractionResult& result = run.result;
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
    if (folder_entry) {
        auto dir = folder_at(run, root, parts, parts.size(), joined);
        if (!dir) return std::unexpected(dir.error());
        return {};
    }
    auto parent = folder_at(run, root, parts, parts.empty() ? 0 : parts.size() - 1, joined);
    if (!parent) return std::unexpected(parent.error());
    const LastEntryFolder& folder = **parent;

    // A name that is nothing but separators names the output folder itself.
    const std::string leaf = parts.empty() ? "." : parts.back();
    // Link entries are written as plain files holding the link text: nothing here ever
    // creates a link, and a link, a FIFO or a device under the entry's name is refused.
    const auto mode = recorded_mode(za, index);
    platform::DestinationCheck check;
    if (run.control.guard) {
        check = [&](const platform::DestinationAt& at) {
            return run.control.guard->refusal(at, platform::to_utf8_lossy(joined.native()), folder.own);
        };
    }
    auto out = detail::EntryFile::create(detail::EntryPlace{folder.fd, folder.status, leaf, joined}, mode,
                                         check, run.control.notes.get(), run.token);
    if (!out) return std::unexpected(out.error());
    auto written = copy_entry(run, index, entry.get(), *out);
    if (!written) return std::unexpected(written.error());
    if (auto placed = out->place(); !placed) return std::unexpected(placed.error());
    result.bytes_extracted += *written;
    ++result.files_extracted;
    if (run.control.after_file) run.control.after_file();
    return {};
}

}  // namespace

fs::path output_folder_for(const fs::path& archive) {
    const std::string text = archive.string();
    const auto trimmed = detail::trim_trailing_separators(text);
    const auto at = detail::last_name_offset(trimmed);
    const std::string_view name = trimmed.substr(at);
    if (name.empty() || name == "/" || name == "..") return fs::path(".");
    const auto dot = detail::extension_dot(name);
    return fs::path(std::string(trimmed.substr(0, at)) + std::string(dot ? name.substr(0, *dot) : name));
}

std::expected<ExtractionResult, CompressionError> extract_archive(
    const fs::path& archive, const std::optional<fs::path>& output_folder, const ZipControl& control) {
    if (!platform::file_status(archive)) {
        return std::unexpected(CompressionError::file_not_found(archive.string()));
    }

    ExtractionResult result;
    result.output_folder = output_folder ? *output_folder : output_folder_for(archive);
    const auto made_output = prepare_output_folder(result.output_folder);
    if (!made_output) return std::unexpected(made_output.error());

    auto opened = open_archive(archive);
    if (!opened) return std::unexpected(opened.error());
    // The length and the bits of the file opened, not of whatever the name holds by now.
    result.archive_size = opened->status.size;
    const ZipArchive za = std::move(opened->za);
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (auto guarded = check_declared_sizes(za.get(), count, result.archive_size); !guarded)
        return std::unexpected(guarded.error());

    FolderModes modes = scan_entries(za.get(), count);
    if (*made_output && !modes.recorded.contains("")) {
        if (const auto bits = output_folder_mode(opened->status.permissions())) modes.recorded[""] = *bits;
    }
    if (*made_output && modes.recorded.contains("")) modes.made.emplace_back();
    // Opened at the first entry: an archive without entries needs no folder.
    Fd root;
    std::vector<char> buffer(kCopySize);
    LastEntryFolder held;
    const std::string token = platform::Uuid::new_v4().short_string();
    const ExtractRun run{za.get(), control, modes, buffer, result, held, token};
    for (zip_int64_t i = 0; i < count; ++i) {
        if (control.stop.stop_requested()) return std::unexpected(run.stopped());
        if (!root.valid()) {
            auto opened = open_output_root(result.output_folder);
            if (!opened) return std::unexpected(opened.error());
            root = std::move(*opened);
            // The output folder this call made is its owner's alone until it is filled.
            if (*made_output && modes.recorded.contains("")) {
                if (auto set = platform::set_permissions(root, 0700); !set)
                    return std::unexpected(CompressionError::io(set.error()));
            }
        }
        if (auto done = extract_entry(run, i, root); !done) return std::unexpected(done.error());
    }
    if (root.valid()) {
        if (auto applied = apply_folder_modes(root, modes); !applied) return std::unexpected(applied.error());
    }
    return result;
}

}  // namespace kestrin::core::compression
