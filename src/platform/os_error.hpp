#pragma once
// The operating system's error numbers as the agent carries and shows them: every
// errno becomes a std::error_code of the system category, and its text comes from here.
#include <string>
#include <system_error>

namespace kestrin::platform {

// `err` as an error code of the system category.
[[nodiscard]] std::error_code os_error(int err);

// The error the last failed system call left in errno.
[[nodiscard]] std::error_code last_os_error();

// The system's own words for `err`: "No such file or directory".
[[nodiscard]] std::string errno_text(int err);

// An error as the agent shows it in its messages: "No such file or directory (os error 2)"
// for an operating-system error, the error's own words for any other kind.
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

}  // namespace kestrin::platform
