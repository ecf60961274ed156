#pragma once
// The process's environment variables, read in one place.
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

// The value of the variable `name` as it stands (possibly empty); absent when it is not set.
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);

// Sets the variable `name` to `value` unless it is set already (the user's choice stands). Only
// before the program starts a thread: the environment is not guarded against concurrent readers.
void set_env_unless_set(std::string_view name, std::string_view value);

}  // namespace kestrin::platform
