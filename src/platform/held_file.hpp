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

// Whether nobody holds the file at `path`: nothing is there, or a regular file (never
// reached through a symbolic link) that no open descriptor holds, in this process or
// another. Anything it cannot look into (a file it may not open, a link, a FIFO) counts
// as held: what cannot be told apart is left alone.
[[nodiscard]] bool nobody_holds(const std::filesystem::path& path);

}  // namespace kestrin::platform
