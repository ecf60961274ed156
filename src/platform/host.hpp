#pragma once
// What the agent says about the machine it runs on.
#include <string>
#include <string_view>

namespace kestrin::platform {

// The machine's host name as the OS reports it (gethostname), as text with
// invalid UTF-8 replaced by U+FFFD; the empty text when the OS gives none.
[[nodiscard]] std::string host_name();

// The OS name reported to the dashboard: "linux" here.
[[nodiscard]] std::string_view os_name() noexcept;

}  // namespace kestrin::platform
