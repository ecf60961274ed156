/*
 * Sends each wait to the injected wait, choosing the delay form for a delay and the deadline form
 * for a deadline, and uses the real interruptible sleep when neither was injected.
 */
#include "platform/sleeper.hpp"

#include "platform/interruptible_sleep.hpp"

namespace kestrin::platform {

bool Sleeper::operator()(std::chrono::milliseconds delay, std::stop_token stop) const {
    if (wait_) return wait_(delay, std::move(stop));
    if (wait_until_) return wait_until_(Clock::now() + delay, std::move(stop));
    return interruptible_sleep(delay, std::move(stop));
}

bool Sleeper::until(Clock::time_point deadline, Clock::time_point now, std::stop_token stop) const {
    if (wait_until_) return wait_until_(deadline, std::move(stop));
    // Rounded up, so a rest of 1.2 ms is handed over as 2 ms.
    if (wait_) return wait_(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), std::move(stop));
    // The rest measured on the caller's clock, waited out on the real one.
    return interruptible_sleep_until(Clock::now() + (deadline - now), std::move(stop));
}

}  // namespace kestrin::platform
