#pragma once
// Whether some process holds a file open for writing, as far as this process can tell.
#include <filesystem>

namespace kestrin::platform {

enum class Writers { none, some, unknown };

// Some process holds the regular file at `path` open for writing, nobody does, or that cannot
// be told: a read lease can only be taken while nobody writes the file, and a file the process
// may not take a lease on (another user's, for a process that is not root) gives no answer.
// Links are not followed (unknown).
[[nodiscard]] Writers writers_of(const std::filesystem::path& path);

}  // namespace kestrin::platform
