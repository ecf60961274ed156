// The archive writer: walks the source, then streams every file into libzip.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/compression/zip.hpp"
#include "core/compression/zip_output.hpp"
#include "core/compression/zip_paths.hpp"
#include "core/sent_contents.hpp"
#include "platform/file_io.hpp"
#include "platform/file_status.hpp"
#include "platform/held_file.hpp"
#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"

namespace kestrin::core::compression {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadSize = 65536;

struct DosTime {
    zip_uint16_t time = 0;
    zip_uint16_t date = 0;
};

// The archive's date-time fields of an instant in UTC (the ZIP library's own conversion would
// use the local time zone). Times before 1980, which the fields cannot hold, become 1980-01-01.
DosTime dos_time_utc(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    if (utc.tm_year < 80) return DosTime{0, static_cast<zip_uint16_t>((1 << 5) | 1)};
    DosTime out;
    out.time = static_cast<zip_uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    out.date = static_cast<zip_uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
    return out;
}

// The instant the ZIP library stores for the date-time fields `dos`: it reads them as local
// time, and writes them back out through local time again, so that the fields stay as given.
// Worked out once for an archive: the library's own conversion, made for every entry, looks
// at the time zone file each time.
std::time_t library_time_of(DosTime dos) {
    std::tm local{};
    local.tm_isdst = -1;  // as the library does: the system decides on summer time
    local.tm_year = ((dos.date >> 9) & 127) + 80;
    local.tm_mon = ((dos.date >> 5) & 15) - 1;
    local.tm_mday = dos.date & 31;
    local.tm_hour = (dos.time >> 11) & 31;
    local.tm_min = (dos.time >> 5) & 63;
    local.tm_sec = (dos.time << 1) & 62;
    return std::mktime(&local);
}

struct WalkEntry {
    fs::path path;
    std::uint64_t size = 0;
    bool is_file = false;
    unsigned mode = 0;  // the rwx bits the entry records
};

// The rwx bits an entry keeps: setuid, setgid and sticky never travel.
unsigned entry_mode(const platform::FileStatus& status) {
    return status.permissions() & 0777u;
}

// Components of a path text as the walk sees them: empty pieces and "." pieces
// after the first are not components.
std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        const auto slash = text.find('/', i);
        const std::string piece = text.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        if (!piece.empty() && !(piece == "." && !out.empty())) out.push_back(piece);
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    return out;
}

bool is_hidden(const fs::path& p) {
    for (const auto& c : components(p.string())) {
        if (c.front() == '.') return true;
    }
    return false;
}

struct Walker {
    const CompressionConfig& config;
    std::vector<WalkEntry>& entries;
    const std::stop_token& stop;
    // (device, inode) of the folders being walked, to stop at link loops.
    std::set<std::pair<std::uint64_t, std::uint64_t>> ancestors;

    // Adds one walked item and, for a folder, its contents. A failure is only FileTooLarge.
    // The source folder itself is entered even when it is a link.
    std::expected<void, CompressionError> visit(const fs::path& item, bool is_root = false) {
        if (stop.stop_requested()) return std::unexpected(CompressionError::stopped(0, 0));
        if (!config.include_hidden && is_hidden(item)) return {};
        const auto followed = platform::file_status(item);
        if (!followed) return {};  // unreadable or dangling: skipped
        if (followed->is_regular()) {
            const auto size = followed->size;
            if (config.max_file_size != 0 && size > config.max_file_size) {
                return std::unexpected(
                    CompressionError::file_too_large(item.string(), size, config.max_file_size));
            }
            entries.push_back({item, size, true, entry_mode(*followed)});
            return {};
        }
        // Pipes, sockets and devices hold no file content to pack (and a pipe
        // would block the reader for ever): they are left out.
        if (!followed->is_directory()) return {};

        const auto own = platform::link_status(item);
        const bool is_link = own && own->is_link();
        const auto id = std::make_pair(followed->device, followed->inode);
        if (is_link && config.follow_symlinks && ancestors.contains(id)) return {};  // a loop: skipped
        entries.push_back({item, 0, false, entry_mode(*followed)});
        if (is_link && !config.follow_symlinks && !is_root) return {};

        ancestors.insert(id);
        std::error_code ec;
        fs::directory_iterator it(item, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (auto r = visit(item / it->path().filename()); !r) return r;
        }
        ancestors.erase(id);
        return {};
    }
};

// Entry name of `entry` below `base`, or nothing when it does not lie below it.
std::optional<std::string> relative_name(const fs::path& base, const fs::path& entry) {
    const std::string b = base.string(), e = entry.string();
    const bool b_abs = !b.empty() && b.front() == '/', e_abs = !e.empty() && e.front() == '/';
    if (!b.empty() && b_abs != e_abs) return std::nullopt;
    const auto bc = components(b), ec = components(e);
    if (ec.size() < bc.size()) return std::nullopt;
    for (std::size_t i = 0; i < bc.size(); ++i) {
        if (bc[i] != ec[i]) return std::nullopt;
    }
    std::string name;
    for (std::size_t i = bc.size(); i < ec.size(); ++i) {
        if (!name.empty()) name += '/';
        name += ec[i];
    }
    return name;
}

// What the file sources of one archive share while libzip writes it out: the first
// open or read failure (so that the archive fails with the I/O error, not a generic
// one), whether a stop request ended it, and the files read to their end.
struct WriteProgress {
    const ZipControl& control;
    std::optional<std::error_code> io_failure;
    bool stopped = false;
    std::uint64_t files_done = 0;
    std::optional<std::string> changed;           // a file that changed while it was read
    std::optional<std::string> contents_changed;  // one that kept its length and time, not its bytes
};

// Reads one file for libzip when it writes the archive.
struct FileSource {
    std::string path;
    std::shared_ptr<WriteProgress> progress;
    platform::SourceLinks links = platform::SourceLinks::follow;
    // The length the walk found, which libzip is told before the file is opened: a file
    // opened at another length changed since.
    std::uint64_t walked_size = 0;
    platform::UniqueFd fd{};
    zip_error_t error{};
    platform::FileStatus opened{};  // the file as it was when it was opened
    std::uint64_t read = 0;         // bytes read since
    SentContents packed{};          // the digest of the bytes read since
};

// How a file read to its end compares with the file that was opened.
enum class ReadCheck { whole, changed, contents_changed };

// A file that changes while it is read would leave an entry that is neither its old
// content nor its new one. Its length or modification time moving says so; its
// status-change time moving alone leaves it to the contents (a chmod, a hard link added or
// removed, another version renamed over it move it too, and keep every byte that was
// opened), which are read again through the same descriptor. A file whose name went
// (removed, renamed away, replaced) was read whole, as it was opened, and is packed so.
ReadCheck check_read(FileSource& src) {
    if (src.read != src.opened.size) return ReadCheck::changed;
    const SentRange packed{
        0, src.read, [&src]() -> std::expected<std::string, std::error_code> { return src.packed.finish(); }};
    const auto change = source_change(src.fd, src.opened, packed);
    if (!change) return ReadCheck::changed;
    switch (*change) {
        case SourceChange::none:
            return ReadCheck::whole;
        case SourceChange::contents:
            return ReadCheck::contents_changed;
        case SourceChange::size:
        case SourceChange::rewritten:
            break;
    }
    return ReadCheck::changed;
}

zip_int64_t report_changed(FileSource* src, ReadCheck check = ReadCheck::changed) {
    (check == ReadCheck::contents_changed ? src->progress->contents_changed : src->progress->changed) =
        src->path;
    zip_error_set(&src->error, ZIP_ER_READ, 0);
    return -1;
}

zip_int64_t file_source_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* src = static_cast<FileSource*>(state);
    const bool reading = cmd == ZIP_SOURCE_OPEN || cmd == ZIP_SOURCE_READ;
    if (reading && src->progress->control.stop.stop_requested()) {
        src->progress->stopped = true;
        zip_error_set(&src->error, ZIP_ER_CANCELLED, 0);
        return -1;
    }
    switch (cmd) {
        case ZIP_SOURCE_OPEN: {
            // Never waits on a FIFO or reads a device found in a folder.
            auto opened = platform::open_regular_file_with_status(src->path, src->links);
            if (!opened) {
                const auto& failure = opened.error();
                const std::error_code ec = failure.kind == platform::OpenFailure::Kind::system
                                               ? failure.error
                                               : std::make_error_code(std::errc::invalid_argument);
                src->progress->io_failure = ec;
                zip_error_set(&src->error, ZIP_ER_OPEN, ec.value());
                return -1;
            }
            src->fd = std::move(opened->fd);
            src->opened = opened->status;
            src->read = 0;
            src->packed = SentContents{};
            if (src->opened.size != src->walked_size) return report_changed(src);
            return 0;
        }
        case ZIP_SOURCE_READ: {
            const std::size_t want = len < kReadSize ? static_cast<std::size_t>(len) : kReadSize;
            // Once the length opened is read, the end needs no read of its own: a file that grew
            // since is told by the check at the end, which looks at its length again.
            const auto n = src->read == src->opened.size
                               ? std::expected<std::size_t, std::error_code>(0)
                               : platform::read_some(src->fd, std::span(static_cast<std::byte*>(data), want));
            if (n) {
                src->read += *n;
                src->packed.add(std::span(static_cast<const std::byte*>(data), *n));
            }
            if (n && src->read > src->opened.size) return report_changed(src);
            if (n && *n == 0 && want != 0) {
                ++src->progress->files_done;
                if (src->progress->control.after_file) src->progress->control.after_file();
                if (const auto check = check_read(*src); check != ReadCheck::whole)
                    return report_changed(src, check);
            }
            if (n) return static_cast<zip_int64_t>(*n);
            src->progress->io_failure = n.error();
            zip_error_set(&src->error, ZIP_ER_READ, n.error().value());
            return -1;
        }
        case ZIP_SOURCE_CLOSE:
            src->fd.reset();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            // What the walk found; the open and the end of the reading hold the file to it.
            st->size = static_cast<zip_uint64_t>(src->walked_size);
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&src->error, data, len);
        case ZIP_SOURCE_FREE:
            src->fd.reset();
            zip_error_fini(&src->error);
            delete src;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

std::string zip_code_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

struct ZipDiscard {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

std::string archive_error_text(zip_t* za) {
    return zip_error_strerror(zip_get_error(za));
}

// Unix attributes in the high half, as the usual zip tools write them; 0x10 is the
// MS-DOS folder bit.
zip_uint32_t file_attributes(unsigned mode) {
    return static_cast<zip_uint32_t>(S_IFREG | mode) << 16;
}
zip_uint32_t folder_attributes(unsigned mode) {
    return (static_cast<zip_uint32_t>(S_IFDIR | mode) << 16) | 0x10u;
}

// libzip removes an archive without entries on closing; write the bare
// end-of-central-directory record ourselves so an empty archive exists.
std::expected<void, CompressionError> write_empty_archive(const platform::UniqueFd& out) {
    static constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};
    auto written = platform::write_all(out, std::string_view(kEmptyArchive, sizeof kEmptyArchive));
    if (!written) return std::unexpected(CompressionError::io(written.error()));
    return {};
}

std::unexpected<CompressionError> archive_failure(zip_t* za) {
    return std::unexpected(CompressionError::zip(archive_error_text(za)));
}

// A folder entry: its name ends in a slash, it holds nothing and is stored.
std::expected<zip_uint64_t, CompressionError> add_folder_entry(zip_t* za, std::string name, unsigned mode) {
    if (name.empty() || (name.back() != '/' && name.back() != '\\')) name += '/';
    zip_source_t* empty = zip_source_buffer(za, nullptr, 0, 0);
    if (empty == nullptr) return archive_failure(za);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), empty, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(empty);
        return archive_failure(za);
    }
    const auto at = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, at, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, folder_attributes(mode)) != 0) {
        return archive_failure(za);
    }
    return at;
}

// A source that reads the file only when libzip writes the archive out.
std::expected<zip_source_t*, CompressionError> file_source(const WalkEntry& entry,
                                                           const std::shared_ptr<WriteProgress>& progress,
                                                           platform::SourceLinks links) {
    auto* state = new FileSource{entry.path.string(), progress, links, entry.size};
    zip_error_init(&state->error);
    zip_error_t create_error;
    zip_error_init(&create_error);
    zip_source_t* src = zip_source_function_create(file_source_callback, state, &create_error);
    if (src == nullptr) {
        zip_error_fini(&state->error);
        delete state;
        std::string text = zip_error_strerror(&create_error);
        zip_error_fini(&create_error);
        return std::unexpected(CompressionError::zip(std::move(text)));
    }
    zip_error_fini(&create_error);
    return src;
}

struct FileEntryCoding {
    bool store = false;
    int level = 0;
};

std::expected<zip_uint64_t, CompressionError> add_file_entry(zip_t* za, const std::string& name,
                                                             const WalkEntry& entry, FileEntryCoding coding,
                                                             const std::shared_ptr<WriteProgress>& progress,
                                                             platform::SourceLinks links) {
    // Deflate takes levels 1 to 9; a level of 0 is refused for every file entry.
    if (!coding.store && coding.level < 1)
        return std::unexpected(CompressionError::zip(zip_code_text(ZIP_ER_INVAL)));
    auto src = file_source(entry, progress, links);
    if (!src) return std::unexpected(src.error());
    const zip_int64_t idx = zip_file_add(za, name.c_str(), *src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(*src);
        return archive_failure(za);
    }
    const auto at = static_cast<zip_uint64_t>(idx);
    const auto method = coding.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(za, at, method,
                                 coding.store ? 0u : static_cast<zip_uint32_t>(coding.level)) != 0 ||
        zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, file_attributes(entry.mode)) != 0) {
        return archive_failure(za);
    }
    return at;
}

// A new archive written into `archive`, the file this call created and holds.
std::expected<ZipPtr, CompressionError> open_output(const platform::UniqueFd& archive) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* output = detail::archive_output_source(archive, &error);
    zip_t* za = output ? zip_open_from_source(output, ZIP_TRUNCATE, &error) : nullptr;
    if (za == nullptr) {
        if (output != nullptr) zip_source_free(output);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(CompressionError::zip(std::move(text)));
    }
    zip_error_fini(&error);
    return ZipPtr(za);
}

// Adds the entries to a fresh archive written into `archive` and writes it out.
std::expected<void, CompressionError> write_entries(const CompressionConfig& config, const fs::path& base,
                                                    const std::vector<WalkEntry>& entries,
                                                    const platform::UniqueFd& archive,
                                                    platform::SourceLinks links, const ZipControl& control,
                                                    std::uint64_t file_count) {
    if (entries.empty()) return write_empty_archive(archive);

    auto opened = open_output(archive);
    if (!opened) return std::unexpected(opened.error());
    ZipPtr za = std::move(*opened);

    const FileEntryCoding coding{config.method == CompressionMethod::store, config.level.deflate_level()};
    auto progress = std::make_shared<WriteProgress>(
        WriteProgress{control, std::nullopt, false, 0, std::nullopt, std::nullopt});

    // Every entry carries the time the archive is written, in UTC fields.
    const std::time_t written = library_time_of(dos_time_utc(std::time(nullptr)));
    for (const auto& entry : entries) {
        const auto rel = relative_name(base, entry.path);
        if (!rel) return std::unexpected(CompressionError::directory_traversal(entry.path.string()));
        std::string name = platform::to_utf8_lossy(*rel);
        if (name.empty()) name.push_back('.');  // the source folder itself, kept only when it holds nothing

        const auto added = entry.is_file ? add_file_entry(za.get(), name, entry, coding, progress, links)
                                         : add_folder_entry(za.get(), std::move(name), entry.mode);
        if (!added) return std::unexpected(added.error());
        if (zip_file_set_mtime(za.get(), *added, written, 0) != 0) return archive_failure(za.get());
    }

    // libzip writes straight into the archive file; a failed or stopped writing leaves
    // it for the caller to remove.
    if (zip_close(za.get()) != 0) {
        if (progress->stopped)
            return std::unexpected(CompressionError::stopped(progress->files_done, file_count));
        if (progress->contents_changed)
            return std::unexpected(CompressionError::source_contents_changed(*progress->contents_changed));
        if (progress->changed) return std::unexpected(CompressionError::source_changed(*progress->changed));
        if (progress->io_failure) return std::unexpected(CompressionError::io(*progress->io_failure));
        return archive_failure(za.get());
    }
    (void)za.release();  // closed: zip_close freed it
    return {};
}

// The archive is never readable by more people than the most private thing in it:
// the owner's read and write bits of the source, and only those bits of group and
// others that the source and every entry below it grant. An unreadable source leaves
// the archive its owner's alone.
unsigned archive_mode(const fs::path& source, const std::vector<WalkEntry>& entries) {
    const auto status = platform::file_status(source);
    if (!status) return 0600u;
    unsigned shared = status->permissions() & 0066u;
    for (const auto& entry : entries) shared &= entry.mode;
    return (status->permissions() & 0600u) | shared;
}

// The entries of `source` in walk order; `single_file` tells whether it is one file.
std::expected<std::vector<WalkEntry>, CompressionError> collect_entries(const CompressionConfig& config,
                                                                        const fs::path& source,
                                                                        const std::stop_token& stop,
                                                                        bool& single_file) {
    std::vector<WalkEntry> entries;
    const auto status = platform::file_status(source);
    single_file = status && status->is_regular();
    if (single_file) {
        if (config.max_file_size != 0 && status->size > config.max_file_size) {
            return std::unexpected(
                CompressionError::file_too_large(source.string(), status->size, config.max_file_size));
        }
        entries.push_back({source, status->size, true, entry_mode(*status)});
        return entries;
    }
    Walker walker{config, entries, stop, {}};
    if (auto walked = walker.visit(source, true); !walked) {
        if (walked.error().kind() != CompressionError::Kind::Stopped) return std::unexpected(walked.error());
        const auto found =
            std::count_if(entries.begin(), entries.end(), [](const WalkEntry& e) { return e.is_file; });
        return std::unexpected(CompressionError::stopped(0, static_cast<std::uint64_t>(found)));
    }
    return entries;
}

// The source folder itself gets no entry: an entry named "/" makes the usual unzip
// tools fail on every archive, and its contents keep their names without it. Only a
// folder that holds nothing at all keeps one, as "./": an archive without entries is
// reported as an empty zipfile, which those tools count as a failure too.
void drop_root_entry(std::vector<WalkEntry>& entries, const fs::path& source) {
    if (entries.empty() || entries.front().is_file || entries.front().path != source) return;
    if (entries.size() > 1) entries.erase(entries.begin());
}

// The folder a single file's entry name is taken relative to: its parent.
fs::path single_file_base(const fs::path& source) {
    const std::string text = source.string();
    const auto trimmed = detail::trim_trailing_separators(text);
    const auto at = detail::last_name_offset(trimmed);
    return at == 0 ? fs::path() : fs::path(std::string(trimmed.substr(0, at == 1 ? 1 : at - 1)));
}

}  // namespace

bool is_hidden_path(const fs::path& path) {
    return is_hidden(path);
}

std::expected<CompressionResult, CompressionError> write_zip_archive(const CompressionConfig& config,
                                                                     const fs::path& source,
                                                                     const fs::path& archive,
                                                                     platform::SourceLinks links,
                                                                     const ZipControl& control) {
    bool single_file = false;
    auto entries = collect_entries(config, source, control.stop, single_file);
    if (!entries) return std::unexpected(entries.error());

    // Exclusive: a file already at the archive path (the user's own, or the
    // source itself on a case-blind file system) is never overwritten. Held while this
    // process has it: a file of this name nobody holds is a killed run's leftover.
    auto created = platform::create_held_file(archive, archive_mode(source, *entries));
    if (!created) return std::unexpected(CompressionError::archive_not_created(created.error()));
    auto held = std::make_shared<platform::UniqueFd>(std::move(*created));
    if (!single_file) drop_root_entry(*entries, source);
    // What this call created is its own to remove when packing fails; a partial
    // archive left beside the source would only block the next packing of it.
    auto fail = [&](CompressionError error) -> std::expected<CompressionResult, CompressionError> {
        std::error_code ignored;
        fs::remove(archive, ignored);
        return std::unexpected(std::move(error));
    };

    CompressionResult result;
    result.archive_path = archive;
    result.held = held;
    for (const auto& e : *entries) {
        result.input_size += e.size;
        if (e.is_file) ++result.file_count;
    }

    const fs::path base = single_file ? single_file_base(source) : source;
    if (auto written = write_entries(config, base, *entries, *held, links, control, result.file_count);
        !written)
        return fail(written.error());

    const auto length = platform::file_status(*held);
    if (!length) return fail(CompressionError::io(length.error()));
    result.compressed_size = length->size;
    result.ratio = result.input_size == 0
                       ? 1.0
                       : static_cast<double>(result.compressed_size) / static_cast<double>(result.input_size);
    result.reduced = result.compressed_size < result.input_size;
    return result;
}

}  // namespace kestrin::core::compression
