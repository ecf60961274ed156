#pragma once
// The one injectable wait of the agent's tasks: the real interruptible sleep, or the
// wait a test hands in so that minutes of back-off, retry and interval pass at once.
// Whichever it is, a stop request is what ends it early.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace kestrin::platform {

class Sleeper {
  public:
    using Clock = std::chrono::steady_clock;
    // Waits `delay` unless `stop` is requested first; true when the whole delay passed
    // without a stop request.
    using Wait = std::function<bool(std::chrono::milliseconds delay, std::stop_token stop)>;
    // Waits until `deadline` unless `stop` is requested first; for code that keeps a clock
    // of its own, which a test holds still or moves itself.
    using WaitUntil = std::function<bool(Clock::time_point deadline, std::stop_token stop)>;

    // The real wait.
    Sleeper() = default;
    Sleeper(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "no injected wait"
    // An injected wait of delays. It is handed every delay as asked, zero and negative
    // ones too, so that a test sees each wait the code asked for.
    template <typename F>
    requires(std::is_invocable_r_v<bool, F&, std::chrono::milliseconds, std::stop_token> &&
             !std::is_same_v<std::remove_cvref_t<F>, Sleeper>) Sleeper(F&& wait)
        : wait_(std::forward<F>(wait)) {}  // NOLINT(google-explicit-constructor)
    // An injected wait of deadlines, handed every deadline as asked.
    template <typename F>
    requires(std::is_invocable_r_v<bool, F&, Clock::time_point, std::stop_token> &&
             !std::is_invocable_v<F&, std::chrono::milliseconds, std::stop_token> &&
             !std::is_same_v<std::remove_cvref_t<F>, Sleeper>) Sleeper(F&& wait_until)
        : wait_until_(std::forward<F>(wait_until)) {}  // NOLINT

    // Waits `delay` unless `stop` is requested first; true when the whole delay passed
    // without a stop request. A real wait of zero or less returns at once.
    [[nodiscard]] bool operator()(std::chrono::milliseconds delay, std::stop_token stop) const;

    // Waits until `deadline` of the clock that reads `now` at this moment (the caller's
    // clock); an injected wait of delays is handed the rest, rounded up to whole
    // milliseconds.
    [[nodiscard]] bool until(Clock::time_point deadline, Clock::time_point now, std::stop_token stop) const;

    // Whether a wait was injected.
    [[nodiscard]] explicit operator bool() const { return wait_ || wait_until_; }

  private:
    Wait wait_;
    WaitUntil wait_until_;
};

}  // namespace kestrin::platform
