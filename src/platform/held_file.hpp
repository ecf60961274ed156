#pragma once
// Files a process holds while it writes them: created already locked (an exclusive
// advisory lock on the file itself), so that anyone who finds one can tell for certain
// whether its writer still holds it or is gone. The kernel lets the lock go when the
// writer ends, however it ends (kill -9 included).
#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace kestrin::platform {

// Creates a new file at `path` with `mode` (less the umask), open for reading and
// writing and locked by the descriptor returned before its name ever appears. Fails
// with EEXIST when anything is already there: nothing of someone else's is replaced.
[[nodiscard]] std::expected<UniqueFd, std::error_code> create_held_file(const std::filesystem::path& path,
                                                                        unsigned mode);

// Whether the regular file at `path` (never through a symbolic link) is held by an open
// descriptor somewhere, in this process too. False for anything else: a missing file,
// a link, a FIFO, or a file nobody holds.
[[nodiscard]] bool is_held(const std::filesystem::path& path);

}  // namespace kestrin::platform
