#pragma once
// The one rule that tells a local path from a path on a server: where a transfer's source
// exists here it is uploaded, anything else names a file on the server.
#include <string_view>

namespace kestrin::core {

// Whether `path` names something in the local file system, symbolic links followed. A path
// holding a NUL never does: the system would look up only the part before it.
[[nodiscard]] bool is_local_path(std::string_view path);

}  // namespace kestrin::core
