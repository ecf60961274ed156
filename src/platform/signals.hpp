#pragma once
// Ctrl+C here is SIGINT (and SIGTERM): both are blocked in every thread before any
// thread starts, and waited for in one place.
#include <expected>
#include <string>

namespace kestrin::platform {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit it.
[[nodiscard]] std::expected<void, std::string> block_shutdown_signals();

// Waits until SIGINT or SIGTERM is pending and takes it; returns its number.
[[nodiscard]] std::expected<int, std::string> wait_for_shutdown_signal();

}  // namespace kestrin::platform
