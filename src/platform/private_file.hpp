#pragma once
// Files that hold secrets: created 0600 in folders created 0700, and replaced whole through a
// temporary file and a rename, so that a crash never leaves half a file and no reader ever sees
// one. The temporary file is created exclusively under a name of its own, never through a link
// and never waiting: whatever already lies beside the target (a FIFO, a link, another writer's
// temporary file) is left alone.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrin::platform {

// Replaces `path` with `bytes` (mode 0600) through a temporary file beside it and a rename.
// On failure the temporary file is gone and `path` is as it was. The writer holds its temporary
// file (an flock) until the rename, which tells remove_abandoned_temporaries that it is at work.
[[nodiscard]] std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                                      std::string_view bytes);

// Writes `bytes` (mode 0600) to `path` only when nothing is there yet: `errc::file_exists`
// otherwise, and whatever is there stays as it was. The same road through a temporary file.
[[nodiscard]] std::expected<void, std::error_code> write_new_private_file(const std::filesystem::path& path,
                                                                          std::string_view bytes);

// Removes the temporary files that writes of `path`, or of a file named after it (`path` with a
// suffix), left behind when their process was killed: regular files of this user beside it,
// named as the writer names them, that no writer holds. Anything else there stays. Returns the
// paths removed.
[[nodiscard]] std::vector<std::filesystem::path> remove_abandoned_temporaries(
    const std::filesystem::path& path);

// The whole content of the regular file at `path`, read without ever waiting (a FIFO or a device
// there fails instead of hanging). `errc::no_such_file_or_directory` when nothing is there.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrin::platform
