/*
 * Grants bytes against a budget that resets each second: try_acquire rolls the window once a
 * second has passed and counts the request if it fits, and acquire retries it, sleeping until the
 * window ends.
 */
#include "core/protocols/blocking_rate_limiter.hpp"

#include <thread>

namespace kestrin::core::protocols {
namespace {
constexpr auto kWindow = std::chrono::seconds(1);
}

BlockingRateLimiter::BlockingRateLimiter(std::uint64_t limit)
    : BlockingRateLimiter(
          limit, [] { return Clock::now(); }, [](Clock::time_point t) { std::this_thread::sleep_until(t); }) {
}

BlockingRateLimiter::BlockingRateLimiter(std::uint64_t limit, Now now, SleepUntil sleep_until)
    : limit_(limit), now_(std::move(now)), sleep_until_(std::move(sleep_until)), window_start_(now_()) {}

bool BlockingRateLimiter::roll_window(Clock::time_point now) {
    // A clock reading before the window start counts as no elapsed time.
    const auto elapsed = now > window_start_ ? now - window_start_ : Clock::duration::zero();
    if (elapsed < kWindow) return false;
    window_start_ = now;
    window_bytes_ = 0;
    return true;
}

// window_bytes + bytes <= limit, without overflow (an oversized grant may leave
// window_bytes above the limit).
bool BlockingRateLimiter::fits(std::uint64_t bytes) const {
    return window_bytes_ <= limit_ && bytes <= limit_ - window_bytes_;
}

bool BlockingRateLimiter::try_acquire(std::uint64_t bytes) {
    if (limit_ == unlimited) return true;
    const bool opened = roll_window(now_());
    // With limit 100, a 250-byte request never fits; it is granted only right after a roll,
    // leaving window_bytes at 250 so nothing fits until the next roll.
    if (fits(bytes) || (opened && bytes > limit_)) {
        window_bytes_ += bytes;
        return true;
    }
    return false;
}

void BlockingRateLimiter::acquire(std::uint64_t bytes) {
    while (!try_acquire(bytes)) {
        const auto deadline = window_start_ + kWindow;
        if (deadline > now_()) sleep_until_(deadline);
    }
}

}  // namespace kestrin::core::protocols
