#pragma once
// What the headless agent's background tasks take besides their data: how their dashboard
// clients are built and how they wait. The defaults are the real ones; tests shorten the waits.
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "dashboard/config.hpp"
#include "platform/sleeper.hpp"

namespace kestrin::headless {

struct TaskSettings {
    // Given to every client a task builds (request time-out, retry waits).
    dashboard::ClientOptions client_options{};
    // The interval sleeps of the tasks and the waits between job-run attempts; default: the
    // real interruptible wait.
    platform::Sleeper sleeper{};

    // Waits `duration` unless stopped; false when stopped.
    [[nodiscard]] bool sleep(std::chrono::milliseconds duration, std::stop_token stop) const {
        return sleeper(duration, stop);
    }
};

// An interval in seconds as a wait, saturating instead of overflowing.
[[nodiscard]] constexpr std::chrono::milliseconds seconds_to_wait(std::uint64_t secs) {
    constexpr auto max_secs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(secs > max_secs ? max_secs : secs) * 1000);
}

}  // namespace kestrin::headless
