#pragma once
// The desktop program's fatal error: its text and a line end on standard error, exit code 101.
#include <string_view>

namespace kestrin::desktop {

inline constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal_error(std::string_view text);

}  // namespace kestrin::desktop
