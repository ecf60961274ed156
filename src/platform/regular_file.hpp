#pragma once
// Opening a local file that is about to be read as a source or written as a
// destination. The open never waits (a FIFO with no writer or reader, a device, a
// terminal) and the descriptor is only handed out once it is known to be a
// regular file.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::platform {

enum class SourceLinks {
    follow,  // a symbolic link anywhere on the path leads on to what it names
    refuse,  // the path must name the file itself: no symbolic link on it at all
};

struct OpenFailure {
    enum class Kind {
        system,       // the open or the check failed; `error` says why (EISDIR for a folder)
        not_regular,  // a FIFO, socket, device or the like
        link,         // a symbolic link on the path while links are refused
        refused,      // the destination check turned the opened file down; `refusal` says why
    };
    Kind kind = Kind::system;
    std::error_code error;
    std::string refusal;

    // The failure as a line for an error text, e.g. "/in/a.csv is not a regular file".
    [[nodiscard]] std::string text(const std::filesystem::path& path) const;
};

// Opens `path` for reading in blocking mode, close-on-exec. A folder fails as
// `system` with EISDIR, as reading it would.
[[nodiscard]] std::expected<UniqueFd, OpenFailure> open_regular_file(const std::filesystem::path& path,
                                                                     SourceLinks links = SourceLinks::follow);

// A regular file opened for reading, and its status as the open found it.
struct OpenedRegularFile {
    UniqueFd fd;
    FileStatus status;
};

// The same, with the status of the file opened.
[[nodiscard]] std::expected<OpenedRegularFile, OpenFailure> open_regular_file_with_status(
    const std::filesystem::path& path, SourceLinks links = SourceLinks::follow);

// Where a destination open lands: the folder (by identity) and the name in it, and, once
// opened, the file it reached (empty for the look taken before anything is created).
struct DestinationAt {
    const FileStatus& folder;
    const std::string& name;
    const FileStatus* opened = nullptr;
};

// Looks at where a destination open lands, first before anything is created there, then at
// the file it reached, before a byte of it is cut or written: a text turns it down. A file
// the open created for a refused destination is removed again: a refusal leaves nothing.
using DestinationCheck = std::function<std::optional<std::string>(const DestinationAt& at)>;

// Opens `path` for writing in blocking mode, close-on-exec: a missing file is created
// with `mode` (less the umask), an existing regular file is cut to nothing. Anything
// else already there (a FIFO, socket or device) is refused as `not_regular` before a
// byte is written or a reader is waited for; a folder fails as `system` with EISDIR.
// Its last component is never followed: a symbolic link there (dangling or not) fails
// as `link`, and nothing behind it is touched. Folders on the way may be links.
// `check` sees the opened file first; its text fails the open as `refused`.
[[nodiscard]] std::expected<UniqueFd, OpenFailure> open_destination_file(const std::filesystem::path& path,
                                                                         unsigned mode,
                                                                         const DestinationCheck& check = {});

// The same for `name` inside the open folder `dir`, never through a symbolic link:
// a link in its place fails as `link`. `folder`, when given, is the status of `dir`
// (a caller that writes many files into one folder looks at it once); `reached`, when
// given, gets the status of the file opened, as it was before it was cut.
[[nodiscard]] std::expected<UniqueFd, OpenFailure> open_destination_file_at(
    int dir, const std::string& name, unsigned mode, const DestinationCheck& check = {},
    const FileStatus* folder = nullptr, FileStatus* reached = nullptr);

}  // namespace kestrin::platform
