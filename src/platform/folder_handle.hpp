#pragma once
// Open folders as handles, for walking below one without ever following a symbolic
// link found on the way: each step opens the next folder inside the one before.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace kestrin::platform {

// Opens the folder `path` for looking inside it, close-on-exec. A symbolic link as the
// last name fails (ENOTDIR on Linux, ELOOP on some systems), as does anything that is
// not a folder (ENOTDIR).
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_folder_no_follow(
    const std::filesystem::path& path);

// The same for the folder `name` inside the open folder `dir`.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_folder_no_follow_at(const UniqueFd& dir,
                                                                                const std::string& name);

// Makes the folder `name` inside the open folder `dir` with `mode` (less the umask);
// fails with EEXIST when something is already there.
[[nodiscard]] std::expected<void, std::error_code> make_folder_at(const UniqueFd& dir,
                                                                  const std::string& name, unsigned mode);

// Creates the new file `name` inside the open folder `dir` with `mode` (less the umask), open
// for writing, close-on-exec: fails with EEXIST when anything is already there (a link
// included, which is never followed), so that the file is one this call made.
[[nodiscard]] std::expected<UniqueFd, std::error_code> create_new_file_at(const UniqueFd& dir,
                                                                          const std::string& name,
                                                                          unsigned mode);

// Creates a file without a name inside the open folder `dir`, with `mode` (less the umask), open
// for writing, close-on-exec: nothing of it is seen, or left by a kill, until
// name_unnamed_file_at gives it a name. Fails with EOPNOTSUPP (or EISDIR on older kernels)
// where the file system cannot make such files.
[[nodiscard]] std::expected<UniqueFd, std::error_code> create_unnamed_file_at(const UniqueFd& dir,
                                                                              unsigned mode);

// Gives the file that create_unnamed_file_at made (`file`) the name `name` inside the open
// folder `dir`: fails with EEXIST when anything already has that name, never replacing it.
[[nodiscard]] std::expected<void, std::error_code> name_unnamed_file_at(const UniqueFd& file,
                                                                        const UniqueFd& dir,
                                                                        const std::string& name);

// Gives `from` in the open folder `dir` the name `to` there, in one step: whatever `to` named
// before (a file, a link; never a folder) is replaced, never written through.
[[nodiscard]] std::expected<void, std::error_code> rename_at(const UniqueFd& dir, const std::string& from,
                                                             const std::string& to);

// Removes the name `name` (not a folder) from the open folder `dir`.
[[nodiscard]] std::expected<void, std::error_code> remove_file_at(const UniqueFd& dir,
                                                                  const std::string& name);

// A path that leads to `name` inside the folder open as `dir`, whatever the folder is called now
// and wherever it went: the kernel follows it through the descriptor, never through the folder's
// old name. Good while `dir` stays open; once the folder is removed, nothing can be made there.
// Its siblings (the name with a suffix) lead into the same folder.
[[nodiscard]] std::filesystem::path path_through_folder(const UniqueFd& dir, std::string_view name);

// A second handle on what `fd` holds open, close-on-exec.
[[nodiscard]] std::expected<UniqueFd, std::error_code> duplicate(const UniqueFd& fd);

}  // namespace kestrin::platform
