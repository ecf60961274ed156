#pragma once
// ZIP packing of a file or folder into an archive beside it, and unpacking of an
// archive into a folder, confined to that folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/compression_config.hpp"
#include "core/own_files.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::compression {

class CompressionError {
  public:
    // Stopped: a stop request ended the packing or unpacking before its end.
    enum class Kind : std::uint8_t {
        Io,
        Zip,
        FileNotFound,
        FileTooLarge,
        DirectoryTraversal,
        Failed,
        Stopped,
        Refused,
        SourceChanged,
        SourceContentsChanged
    };

    [[nodiscard]] static CompressionError io(const std::error_code& ec);
    // The archive file itself could not be created where it was asked for (a read-only
    // folder, a name too long): an Io error that another place may not meet.
    [[nodiscard]] static CompressionError archive_not_created(const std::error_code& ec);
    // An I/O error whose text is already written (a read error of the ZIP reader).
    [[nodiscard]] static CompressionError io(std::string text);
    [[nodiscard]] static CompressionError zip(std::string library_text);
    [[nodiscard]] static CompressionError file_not_found(std::string path);
    [[nodiscard]] static CompressionError file_too_large(std::string path, std::uint64_t size,
                                                         std::uint64_t limit);
    [[nodiscard]] static CompressionError directory_traversal(std::string path);
    [[nodiscard]] static CompressionError failed(std::string text);
    // "Stopped after {done} of {total} files".
    [[nodiscard]] static CompressionError stopped(std::uint64_t done, std::uint64_t total);
    // An entry's file may not be written (see ZipControl::guard); the text is the refusal.
    [[nodiscard]] static CompressionError refused(std::string text);
    // A file changed while it was read (its length or modification time): its entry could
    // hold neither its old content nor its new one. Another packing may well succeed.
    [[nodiscard]] static CompressionError source_changed(std::string path);
    // A file kept its length and modification time while it was read, but its status-change
    // time moved and it holds other bytes than were packed (a rewrite whose writer put the
    // time back). Another packing may well succeed.
    [[nodiscard]] static CompressionError source_contents_changed(std::string path);

    [[nodiscard]] Kind kind() const { return kind_; }
    // Whether the failure was the creation of the archive file (see archive_not_created).
    [[nodiscard]] bool archive_not_created() const { return archive_not_created_; }
    // The payload text (OS text, library text, path, or the failure text).
    [[nodiscard]] const std::string& detail() const { return detail_; }
    // "I/O error: {}", "ZIP error: {}", "File not found: {}",
    // "File too large: {} (size: {}, max: {})", "Directory traversal detected: {}",
    // "Compression failed: {}", "Stopped after {} of {} files", the refusal itself,
    // "File changed while it was packed: {}",
    // "File changed while it was packed, its contents but not its size or modification time: {}".
    [[nodiscard]] std::string message() const;

    friend bool operator==(const CompressionError&, const CompressionError&) = default;

  private:
    CompressionError(Kind kind, std::string detail, std::uint64_t size = 0, std::uint64_t limit = 0)
        : kind_(kind), detail_(std::move(detail)), size_(size), limit_(limit) {}
    Kind kind_;
    std::string detail_;
    std::uint64_t size_;
    std::uint64_t limit_;
    bool archive_not_created_ = false;
};

// Where an unpacking notes each temporary file it is about to make, before it makes it, so
// that a start after a kill can remove the one left behind. One is made at a time: a note
// stands in for the one before it, whose name is gone by then (renamed into place or removed).
class TemporaryNotes {
  public:
    virtual ~TemporaryNotes() = default;
    // Before `path` is created. An error text: it may not be made.
    [[nodiscard]] virtual std::expected<void, std::string> making(const std::filesystem::path& path) = 0;
};

// How a caller follows a long packing or unpacking and ends it early. A stop request is
// seen between files and between the reads of one file; what the call wrote so far is
// then removed (packing), or the files unpacked whole are left and the one being written
// goes (unpacking), and the call fails as Stopped.
struct ZipControl {
    std::stop_token stop;
    // Called after each file packed or unpacked, on the calling thread.
    std::function<void()> after_file;
    // What unpacking must not write over (the run's source, the agent's own files): an
    // entry whose file is one of them fails the unpacking as Refused.
    std::shared_ptr<const WriteGuard> guard;
    // Told of every temporary file of an unpacking before it is made (none: not told).
    std::shared_ptr<TemporaryNotes> notes = nullptr;
};

struct CompressionResult {
    std::filesystem::path archive_path;
    std::uint64_t input_size = 0;       // sum of the sizes of the files taken in
    std::uint64_t compressed_size = 0;  // length of the finished archive file
    std::uint64_t file_count = 0;       // regular files in the archive
    double ratio = 1.0;                 // compressed / input; 1.0 for an empty input
    bool reduced = false;               // compressed_size < input_size
    // The archive file, held (locked) while this or a copy of it lasts: found without
    // a holder, it is a leftover of a killed run.
    std::shared_ptr<platform::UniqueFd> held;
};

struct ExtractionResult {
    std::filesystem::path output_folder;
    std::uint64_t archive_size = 0;
    std::uint64_t bytes_extracted = 0;
    std::uint64_t files_extracted = 0;  // folders are not counted
};

// Expected compressed size as a share of the original, judged by the extension
// of the last name alone (letter case counts): 1.0, 0.3 or 0.6.
[[nodiscard]] double estimate_compressibility(const std::filesystem::path& path);

// The source with the extension of its last name replaced by "zip" (or ".zip"
// appended when it has none); a trailing separator is dropped.
[[nodiscard]] std::filesystem::path compressed_path_for(const std::filesystem::path& source);

// Whether a folder walk without hidden files (include_hidden off) leaves `path` out: a
// component of it, as written, starts with ".".
[[nodiscard]] bool is_hidden_path(const std::filesystem::path& path);

// Packs `source` (a file or a folder) into `compressed_path_for(source)`. With
// `links` refuse, a file is packed only when no symbolic link leads to it.
[[nodiscard]] std::expected<CompressionResult, CompressionError> compress_file(
    const CompressionConfig& config, const std::filesystem::path& source,
    platform::SourceLinks links = platform::SourceLinks::follow);

// Writes the archive of `source` at `archive`. The archive file is created
// exclusively and held (see CompressionResult::held): an existing file there is never
// overwritten (the call fails with Io). It is written in place, through no temporary
// file. When packing fails or is stopped, the partial archive this call created is
// removed. The archive is never readable by more people than the most private thing
// in it; every entry records its own permission bits.
[[nodiscard]] std::expected<CompressionResult, CompressionError> write_zip_archive(
    const CompressionConfig& config, const std::filesystem::path& source,
    const std::filesystem::path& archive, platform::SourceLinks links = platform::SourceLinks::follow,
    const ZipControl& control = {});

// The folder an archive is unpacked into by default: its path without the extension
// ("." for a path without a last name).
[[nodiscard]] std::filesystem::path output_folder_for(const std::filesystem::path& archive);

// Unpacks every entry of `archive` into `output_folder` (default: the archive
// path without its extension). Entry names are confined to the output folder;
// nothing is written through a symbolic link inside it, link entries become
// plain files, a FIFO or a device in an entry's place (or the archive's) is
// refused without waiting on it, and an archive whose entries claim more bytes
// than deflate can produce from its size (a zip bomb) is refused before anything
// is written. Entries that record Unix permission bits get them back (rwx bits
// only: never setuid, setgid or sticky); others get 0644 for files and 0755 for
// folders, less the umask; an output folder that no entry records (the agent's own
// archives hold none for the packed folder itself) is made no wider than the archive
// file. A folder this call creates is its owner's alone until
// its last entry is written. Each file entry is written under a temporary name beside its
// own (".{name}.kestrin-{8 hex}", noted first, see ZipControl::notes) and renamed into place
// once whole, replacing what was there: what stands under an entry's name is never cut
// short, whatever stops the call (a full disk, a stop, a kill). A temporary file of a failed
// entry is removed, and the error of a write names the entry's path.
[[nodiscard]] std::expected<ExtractionResult, CompressionError> extract_archive(
    const std::filesystem::path& archive,
    const std::optional<std::filesystem::path>& output_folder = std::nullopt, const ZipControl& control = {});

// The relative path an entry name is written to: every ".." removed, backslashes
// turned into "/", a root or drive prefix dropped. Empty for the output folder itself.
[[nodiscard]] std::string sanitize_entry_name(std::string_view name);

}  // namespace kestrin::core::compression
