#include "core/throttle.hpp"

#include <thread>

namespace kestrin::core {
namespace {
constexpr auto kWindow = std::chrono::seconds(1);
}

BandwidthThrottle::BandwidthThrottle(std::uint64_t limit)
    : BandwidthThrottle(
          limit, [] { return Clock::now(); }, [](Clock::time_point t) { std::this_thread::sleep_until(t); }) {
}

BandwidthThrottle::BandwidthThrottle(std::uint64_t limit, Now now, SleepUntil sleep_until)
    : limit_(limit), now_(std::move(now)), sleep_until_(std::move(sleep_until)), window_start_(now_()) {}

void BandwidthThrottle::acquire(std::uint64_t bytes) {
    if (limit_ == unlimited) return;
    // consumed + bytes <= limit without overflow (consumed may exceed the limit after
    // an oversized grant).
    const auto fits = [this, bytes](std::uint64_t consumed) {
        return consumed <= limit_ && bytes <= limit_ - consumed;
    };
    for (;;) {
        auto now = now_();
        bool must_wait = false;
        {
            std::lock_guard lock(mutex_);
            const auto elapsed = now > window_start_ ? now - window_start_ : Clock::duration::zero();
            must_wait = elapsed < kWindow && !fits(consumed_.load());
        }
        if (must_wait) {
            Clock::time_point deadline;
            {
                std::lock_guard lock(mutex_);
                deadline = window_start_ + kWindow;
            }
            sleep_until_(deadline);
        }
        now = now_();
        bool opened = false;
        {
            std::lock_guard lock(mutex_);
            if (now >= window_start_ + kWindow) {
                window_start_ = now;
                consumed_.store(0);
                opened = true;
            }
        }
        // A request larger than the whole limit could never fit; it is granted once
        // it has opened a fresh window itself, so it costs that window.
        if (fits(consumed_.load()) || (opened && bytes > limit_)) {
            consumed_.fetch_add(bytes);
            return;
        }
    }
}

}  // namespace kestrin::core
