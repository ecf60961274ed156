#pragma once
// Folders and files for data that holds secrets: whatever is made here is made for the
// user alone (folders 0700, files 0600); what already exists is left as it is.
#include <expected>
#include <filesystem>
#include <system_error>

namespace kestrin::platform {

// Creates `dir` and each of its missing ancestors, every one of them 0700. ENOTDIR when
// `dir` is not a folder afterwards.
[[nodiscard]] std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& dir);

// Creates `file` as an empty 0600 file when nothing is there, never through a symbolic
// link. A file (or anything else) already there is kept; a failure is left for the one
// who opens the file next to report in its own words.
void create_private_file_if_missing(const std::filesystem::path& file);

}  // namespace kestrin::platform
