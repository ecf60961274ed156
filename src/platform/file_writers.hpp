#pragma once
// Whether some process holds a file open for writing, as far as this process can tell.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace kestrin::platform {

enum class Writers { none, some, unknown };

// Some process holds the regular file at `path` open for writing, nobody does, or that cannot
// be told: a read lease can only be taken while nobody writes the file, and a file the process
// may not take a lease on (another user's, for a process that is not root) gives no answer.
// Links are not followed (unknown).
[[nodiscard]] Writers writers_of(const std::filesystem::path& path);

// Whether some process holds the regular file at `path` open for writing. False when
// nobody does, and when that cannot be told (a file the process may not take a lease on).
[[nodiscard]] bool has_writer(const std::filesystem::path& path);

// What the entry at `path` is and whether anyone writes it, both told by one descriptor, so that
// they are about one file even while its name is given to another one meanwhile. Links are not
// followed: a link is an entry that is not regular.
struct FileLook {
    ino_t ino = 0;
    nlink_t links = 0;
    bool regular = false;
    Writers writers = Writers::unknown;  // unknown for an entry that is not regular
};
// Nothing when nothing is there.
[[nodiscard]] std::optional<FileLook> look_at_file(const std::filesystem::path& path);

}  // namespace kestrin::platform
