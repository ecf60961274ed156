#pragma once
// The one way a task waits out a delay: a wait that a stop request ends at once, so that
// stopping the agent never waits for a back-off, a retry delay or a scheduler tick.
#include <chrono>
#include <stop_token>

namespace kestrin::platform {

// Waits until `deadline` unless `stop` is requested first; true when it was reached
// without a stop request.
[[nodiscard]] bool interruptible_sleep_until(std::chrono::steady_clock::time_point deadline,
                                             std::stop_token stop);

// Waits `delay` unless `stop` is requested first; true when the whole delay passed
// without a stop request. A delay of zero or less returns at once.
[[nodiscard]] bool interruptible_sleep(std::chrono::milliseconds delay, std::stop_token stop);

// Waits until `stop` is requested.
void wait_for_stop(std::stop_token stop);

}  // namespace kestrin::platform
