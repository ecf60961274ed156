#pragma once
// What the agent's stop is waiting for, so that a second stop signal during it can say so.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/signals.hpp"

namespace kestrin::headless {

class StopProgress {
  public:
    using Clock = std::chrono::steady_clock;
    // From now on the stop waits for what `what` tells (asked each time a line is written),
    // until `until` at most (none: no bound known yet).
    void waiting_for(std::function<std::string()> what, std::optional<Clock::time_point> until);
    // The line for a stop signal that came after the first: "Received SIGTERM again: the
    // shutdown still waits for 2 running transfers (12 s at most)". None while the lines of a
    // storm are held back: at most one a second, the others counted in the next.
    [[nodiscard]] std::optional<std::string> later_signal_line(platform::ShutdownSignal signal,
                                                               Clock::time_point now = Clock::now());

  private:
    std::mutex mutex_;
    std::function<std::string()> what_;
    std::optional<Clock::time_point> until_;
    std::optional<Clock::time_point> last_line_;
    std::size_t held_back_ = 0;
};

}  // namespace kestrin::headless
