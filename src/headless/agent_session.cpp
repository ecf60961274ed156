#include "headless/agent_session.hpp"

#include <fmt/format.h>

#include <utility>

namespace kestrin::headless {

void StopProgress::waiting_for(std::function<std::string()> what, std::optional<Clock::time_point> until) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    until_ = until;
}

std::optional<std::string> StopProgress::later_signal_line(platform::ShutdownSignal signal,
                                                           Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_line_ && now - *last_line_ < std::chrono::seconds(1)) {
        ++held_back_;
        return std::nullopt;
    }
    last_line_ = now;
    std::string line = fmt::format("Received {} again: the shutdown still waits for {}",
                                   platform::shutdown_signal_name(signal),
                                   what_ ? what_() : std::string("the start-up step under way to end"));
    if (until_) {
        const auto left =
            std::chrono::ceil<std::chrono::seconds>(std::max(*until_ - now, Clock::duration::zero()));
        line += fmt::format(" ({} s at most)", left.count());
    }
    if (held_back_ != 0)
        line += fmt::format("; {} more signals since the last line", std::exchange(held_back_, 0));
    return line;
}

}  // namespace kestrin::headless
