#pragma once
// The short name of a running process, as the system shows it (what ps prints), for messages
// that tell the user which program is in the way.
#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrin::platform {

// None when the process is gone or its name cannot be read.
[[nodiscard]] std::optional<std::string> process_name(pid_t pid);

}  // namespace kestrin::platform
