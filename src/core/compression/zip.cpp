/*
 * Holds the error type of ZIP packing and unpacking and the path-text rules that choose an
 * archive's name and an entry's relative path. Errors are built only through named factories,
 * which set a kind and a detail text and, for FileTooLarge and Stopped, two numbers that message()
 * prints. The detail helpers trim trailing slashes and find the last name and its extension dot;
 * estimate_compressibility and compressed_path_for both work on the path's text through them.
 * compress_file checks that the source exists, creates the archive's parent folder and hands the
 * writing to write_zip_archive.
 */
#include "core/compression/zip.hpp"

#include <fmt/format.h>

#include <array>

#include "core/compression/zip_paths.hpp"
#include "core/transfer.hpp"
#include "platform/utf8.hpp"

namespace kestrin::core::compression {

namespace fs = std::filesystem;

// CompressionError

CompressionError CompressionError::io(const std::error_code& ec) {
    return {Kind::Io, os_error_text(ec)};
}
CompressionError CompressionError::archive_not_created(const std::error_code& ec) {
    // Same kind and text as io(ec), but flagged so a caller can tell that the archive file itself
    // could not be made.
    CompressionError error{Kind::Io, os_error_text(ec)};
    error.archive_not_created_ = true;
    return error;
}
CompressionError CompressionError::io(std::string text) {
    return {Kind::Io, std::move(text)};
}
CompressionError CompressionError::zip(std::string library_text) {
    return {Kind::Zip, std::move(library_text)};
}
CompressionError CompressionError::file_not_found(std::string path) {
    return {Kind::FileNotFound, std::move(path)};
}
CompressionError CompressionError::file_too_large(std::string path, std::uint64_t size, std::uint64_t limit) {
    return {Kind::FileTooLarge, std::move(path), size, limit};
}
CompressionError CompressionError::directory_traversal(std::string path) {
    return {Kind::DirectoryTraversal, std::move(path)};
}
CompressionError CompressionError::failed(std::string text) {
    return {Kind::Failed, std::move(text)};
}
CompressionError CompressionError::stopped(std::uint64_t done, std::uint64_t total) {
    // Stopped keeps done and total in size_ and limit_, which message() prints as its two counts.
    return {Kind::Stopped, {}, done, total};
}
CompressionError CompressionError::refused(std::string text) {
    return {Kind::Refused, std::move(text)};
}
CompressionError CompressionError::source_changed(std::string path) {
    return {Kind::SourceChanged, std::move(path)};
}
CompressionError CompressionError::source_contents_changed(std::string path) {
    return {Kind::SourceContentsChanged, std::move(path)};
}

std::string CompressionError::message() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("I/O error: {}", detail_);
        case Kind::Zip:
            return fmt::format("ZIP error: {}", detail_);
        case Kind::FileNotFound:
            return fmt::format("File not found: {}", detail_);
        case Kind::FileTooLarge:
            return fmt::format("File too large: {} (size: {}, max: {})", detail_, size_, limit_);
        case Kind::DirectoryTraversal:
            return fmt::format("Directory traversal detected: {}", detail_);
        case Kind::Failed:
            return fmt::format("Compression failed: {}", detail_);
        case Kind::Stopped:
            return fmt::format("Stopped after {} of {} files", size_, limit_);
        case Kind::Refused:
            // A refusal is already a whole sentence, so it gets no prefix.
            return detail_;
        case Kind::SourceChanged:
            return fmt::format("File changed while it was packed: {}", detail_);
        case Kind::SourceContentsChanged:
            return fmt::format(
                "File changed while it was packed, its contents but not its size or modification "
                "time: {}",
                detail_);
    }
    // Reached only for a value outside the enumerators; the bare detail is returned.
    return detail_;
}

// Path text helpers

namespace detail {

// Keeps at least one character, so "/" stays "/" while "a/b//" becomes "a/b".
std::string_view trim_trailing_separators(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::size_t last_name_offset(std::string_view trimmed) {
    const auto slash = trimmed.rfind('/');
    // Offset just past the last slash, or 0 without one: "a/b.txt" gives 2.
    return slash == std::string_view::npos ? 0 : slash + 1;
}

std::optional<std::size_t> extension_dot(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    const auto dot = name.rfind('.');
    // A dot at position 0 marks a hidden name, not an extension: ".bashrc" has none, and in
    // "a.tar.gz" the last dot, at 5, is the one used, so only "gz" counts.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

}  // namespace detail

double estimate_compressibility(const fs::path& path) {
    const std::string text = path.string();
    const std::string_view trimmed = detail::trim_trailing_separators(text);
    const std::string_view name = trimmed.substr(detail::last_name_offset(trimmed));
    const auto dot = detail::extension_dot(name);
    if (!dot) return 0.6;
    const std::string_view ext = name.substr(*dot + 1);
    // An extension that lossy UTF-8 conversion would change is treated as unknown and gets the
    // middle estimate.
    if (platform::to_utf8_lossy(ext) != ext) return 0.6;

    static constexpr std::array<std::string_view, 13> kCompressed = {
        "gz", "xz", "7z", "zip", "bz2", "rar", "mp3", "mp4", "jpg", "jpeg", "png", "gif", "pdf"};
    static constexpr std::array<std::string_view, 9> kText = {"js",  "md",  "json", "html", "txt",
                                                              "csv", "xml", "css",  "log"};
    for (const auto e : kCompressed) {
        // Comparison is exact, so "JPG" matches neither list and gets 0.6.
        if (ext == e) return 1.0;
    }
    for (const auto e : kText) {
        if (ext == e) return 0.3;
    }
    return 0.6;
}

fs::path compressed_path_for(const fs::path& source) {
    std::string text = source.string();
    {
        // "." or ".." as the last name stands for a folder whose name the path does not show;
        // the archive is named after that folder and goes beside it, never into it.
        const std::string_view trimmed = detail::trim_trailing_separators(text);
        const std::string_view name = trimmed.substr(detail::last_name_offset(trimmed));
        if (name == "." || name == "..") {
            std::error_code ec;
            const fs::path absolute = fs::absolute(source, ec);
            // Normalising "/home/u/docs/." gives "/home/u/docs/", whose trimmed last name "docs"
            // names "/home/u/docs.zip"; when fs::absolute fails the text stays as given.
            if (!ec) text = absolute.lexically_normal().string();
        }
    }
    const std::string_view trimmed = detail::trim_trailing_separators(text);
    const std::size_t name_at = detail::last_name_offset(trimmed);
    const std::string_view name = trimmed.substr(name_at);
    // No last name ("", "/", ".."): nothing to name the archive after.
    if (name.empty() || name == "/" || name == "..") return source;
    const auto dot = detail::extension_dot(name);
    const std::string_view stem = dot ? name.substr(0, *dot) : name;
    // Keeps the folder part and replaces only the last extension: "/d/report.tar.gz" gives
    // "/d/report.tar.zip", and "/d/notes" gives "/d/notes.zip".
    return fs::path(std::string(trimmed.substr(0, name_at)) + std::string(stem) + ".zip");
}

std::string sanitize_entry_name(std::string_view name) {
    std::string s;
    s.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        // Every ".." pair is dropped wherever it stands, even inside a name: "a..b" becomes "ab",
        // and "../../x" becomes "//x" before the leading slashes go.
        if (name.compare(i, 2, "..") == 0) {
            i += 2;
        } else {
            // Backslashes become slashes, so names written with them split into folders the same
            // way.
            s.push_back(name[i] == '\\' ? '/' : name[i]);
            ++i;
        }
    }
    // A drive prefix ("D:") and any root separators go, so the name is relative.
    std::string_view rest = s;
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
        // Only an ASCII letter followed by a colon counts as a drive: "C:/x" becomes "x".
        rest.remove_prefix(2);
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return std::string(rest);
}

std::expected<CompressionResult, CompressionError> compress_file(const CompressionConfig& config,
                                                                 const fs::path& source,
                                                                 platform::SourceLinks links) {
    std::error_code ec;
    const auto st = fs::status(source, ec);
    // A status error is also reported as file-not-found, with the source path as its detail.
    if (ec || st.type() == fs::file_type::not_found)
        return std::unexpected(CompressionError::file_not_found(source.string()));

    const fs::path archive = compressed_path_for(source);
    // A missing parent folder is created first; a failure there is an Io error with the system
    // text, before any archive is written.
    if (const fs::path parent = archive.parent_path(); !parent.empty() && !fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(CompressionError::io(ec));
    }
    // Creating, holding and removing the archive on failure are left to write_zip_archive.
    return write_zip_archive(config, source, archive, links);
}

}  // namespace kestrin::core::compression
