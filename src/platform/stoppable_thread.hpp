#pragma once
// The one way the agent runs work in the background: a std::jthread whose body receives a stop
// token. Every wait of a body is interruptible by that token, so a stop reaches the work at
// once; the thread is always joined, never detached, so that nothing outlives its owner and
// the program ends by returning from main.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kestrin::platform {

class StoppableThread {
  public:
    // How long a body is given to notice its stop before its end counts as late.
    static constexpr std::chrono::milliseconds kReleaseGrace{500};

    StoppableThread() = default;
    // Starts `body` at once; an exception leaving it is the body's fault (std::terminate).
    explicit StoppableThread(std::function<void(std::stop_token)> body);
    // Asks for the stop and joins.
    ~StoppableThread();
    StoppableThread(StoppableThread&&) noexcept = default;
    // Stops and joins the thread held before.
    StoppableThread& operator=(StoppableThread&& other) noexcept;
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;

    // Asks the body to stop at its next wait; returns at once.
    void request_stop();
    [[nodiscard]] bool joinable() const { return thread_.joinable(); }
    // The token the body receives (a stopped token without a thread).
    [[nodiscard]] std::stop_token stop_token() const;
    // True once the body has returned (waiting at most `timeout`); true without a thread.
    [[nodiscard]] bool wait_finished(std::chrono::milliseconds timeout) const;
    // Asks for the stop and joins the thread; true when the body had ended by `deadline`, false
    // when it ended later. Nothing is held afterwards.
    bool release(std::chrono::steady_clock::time_point deadline);

  private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable cv;
        bool finished = false;
    };
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace kestrin::platform
