#pragma once
// A limiter of bytes per one-second window: lent to one copy for its duration, or
// built by a handler for one transfer from the limit of the one it was lent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <stop_token>

#include "platform/sleeper.hpp"

namespace kestrin::core {

class BandwidthThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

    // `limit` in bytes per second; `unlimited` never waits. The window starts now.
    explicit BandwidthThrottle(std::uint64_t limit);
    // With an injected clock and sleeper (tests); the sleeper waits for instants of `now`.
    BandwidthThrottle(std::uint64_t limit, Now now, platform::Sleeper sleeper);

    BandwidthThrottle(const BandwidthThrottle&) = delete;
    BandwidthThrottle& operator=(const BandwidthThrottle&) = delete;

    // Returns true once `bytes` may be sent. A request larger than the limit is granted
    // once it opens a fresh window, so it costs that window and never waits for ever.
    // A stop request ends the wait at once: false, nothing granted.
    [[nodiscard]] bool acquire(std::uint64_t bytes, std::stop_token stop = {});

    // Grants `bytes` when that needs no sleep; false (nothing granted) when `acquire`
    // would have to wait. Lets the caller flush what it holds before sleeping.
    [[nodiscard]] bool try_acquire(std::uint64_t bytes);

    [[nodiscard]] std::uint64_t limit() const { return limit_; }
    [[nodiscard]] bool is_unlimited() const { return limit_ == unlimited; }
    // Bytes granted in the current window.
    [[nodiscard]] std::uint64_t consumed() const { return consumed_.load(); }

  private:
    // Restarts the window when it is a second old or more; true when it did.
    bool roll_window(Clock::time_point now);
    [[nodiscard]] bool fits(std::uint64_t bytes) const;

    const std::uint64_t limit_;
    Now now_;
    platform::Sleeper sleeper_;
    std::atomic<std::uint64_t> consumed_{0};
    std::mutex mutex_;
    Clock::time_point window_start_;
};

}  // namespace kestrin::core
