#pragma once
// Per-transfer limiter of bytes per one-second window for the SFTP handler. It sleeps
// the thread that runs the transfer; it is owned by that one transfer and not shared.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace kestrin::core::protocols {

class BlockingRateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // Sleeps until the given instant (returns at once for one in the past).
    using SleepUntil = std::function<void(Clock::time_point)>;

    static constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

    // `limit` in bytes per second; `unlimited` never waits. The window starts now.
    explicit BlockingRateLimiter(std::uint64_t limit);
    // With an injected clock and sleeper (tests).
    BlockingRateLimiter(std::uint64_t limit, Now now, SleepUntil sleep_until);

    // Blocks until `bytes` may be sent. A request larger than the whole limit is granted
    // once it opens a fresh window, so it costs that window and never waits for ever.
    void acquire(std::uint64_t bytes);

    // Grants `bytes` when that needs no sleep; false (nothing granted) when `acquire`
    // would have to wait. Lets the caller flush what it holds before sleeping.
    [[nodiscard]] bool try_acquire(std::uint64_t bytes);

    [[nodiscard]] std::uint64_t limit() const { return limit_; }
    // Bytes granted in the current window.
    [[nodiscard]] std::uint64_t window_bytes() const { return window_bytes_; }

  private:
    // Restarts the window when it is a second old or more; true when it did.
    bool roll_window(Clock::time_point now);
    [[nodiscard]] bool fits(std::uint64_t bytes) const;

    const std::uint64_t limit_;
    Now now_;
    SleepUntil sleep_until_;
    std::uint64_t window_bytes_ = 0;
    Clock::time_point window_start_;
};

}  // namespace kestrin::core::protocols
