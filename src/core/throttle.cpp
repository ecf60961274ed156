#include "core/throttle.hpp"

namespace kestrin::core {
namespace {
constexpr auto kWindow = std::chrono::seconds(1);
}

BandwidthThrottle::BandwidthThrottle(std::uint64_t limit)
    : BandwidthThrottle(
          limit, [] { return Clock::now(); }, platform::Sleeper()) {}

BandwidthThrottle::BandwidthThrottle(std::uint64_t limit, Now now, platform::Sleeper sleeper)
    : limit_(limit), now_(std::move(now)), sleeper_(std::move(sleeper)), window_start_(now_()) {}

bool BandwidthThrottle::roll_window(Clock::time_point now) {
    const auto elapsed = now > window_start_ ? now - window_start_ : Clock::duration::zero();
    if (elapsed < kWindow) return false;
    window_start_ = now;
    consumed_.store(0);
    return true;
}

// consumed + bytes <= limit, without overflow (an oversized grant may leave consumed
// above the limit).
bool BandwidthThrottle::fits(std::uint64_t bytes) const {
    const std::uint64_t consumed = consumed_.load();
    return consumed <= limit_ && bytes <= limit_ - consumed;
}

bool BandwidthThrottle::try_acquire(std::uint64_t bytes) {
    if (limit_ == unlimited) return true;
    const auto now = now_();
    std::lock_guard lock(mutex_);
    const bool opened = roll_window(now);
    // A request larger than the whole limit could never fit; it is granted once it has
    // opened a fresh window itself, so it costs that window.
    if (fits(bytes) || (opened && bytes > limit_)) {
        consumed_.fetch_add(bytes);
        return true;
    }
    return false;
}

bool BandwidthThrottle::acquire(std::uint64_t bytes, std::stop_token stop) {
    while (!try_acquire(bytes)) {
        if (stop.stop_requested()) return false;
        Clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            deadline = window_start_ + kWindow;
        }
        const auto now = now_();
        if (deadline > now && !sleeper_.until(deadline, now, stop)) return false;
    }
    return true;
}

}  // namespace kestrin::core
