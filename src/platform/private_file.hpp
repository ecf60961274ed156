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

namespace kestrin::platform {

// Replaces `path` with `bytes` (mode 0600) through a temporary file beside it and a rename.
// On failure the temporary file is gone and `path` is as it was.
[[nodiscard]] std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                                      std::string_view bytes);

// The whole content of the regular file at `path`, read without ever waiting (a FIFO or a device
// there fails instead of hanging). `errc::no_such_file_or_directory` when nothing is there.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrin::platform
