#pragma once
// The process's environment variables, read in one place.
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

// The value of the variable `name` as it stands (possibly empty); absent when it is not set.
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);

}  // namespace kestrin::platform
