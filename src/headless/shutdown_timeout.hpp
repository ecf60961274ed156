#pragma once
// The time the shutdown gives running transfers: KESTRIN_SHUTDOWN_TIMEOUT_SECS, read once at
// start-up.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrin::headless {

inline constexpr std::uint64_t kDefaultShutdownTimeoutSecs = 60;

// What the shutdown adds to its time-out for the threads to end once they are asked to stop:
// the whole shutdown lasts at most the time-out and this grace.
inline constexpr std::chrono::milliseconds kShutdownGrace{1000};

// An unsigned 64-bit decimal number with at most one leading "+" and nothing else; absent
// or anything else gives 60.
[[nodiscard]] std::uint64_t parse_shutdown_timeout(std::optional<std::string_view> value);
[[nodiscard]] std::uint64_t shutdown_timeout_from_env();

// The seconds as a wait that the steady clock can add without overflowing: a huge value
// saturates (at about 146 years).
[[nodiscard]] std::chrono::milliseconds shutdown_wait(std::uint64_t secs);

}  // namespace kestrin::headless
