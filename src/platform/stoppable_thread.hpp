#pragma once
// A thread with a stop request whose end can be awaited for a bounded time. Releasing it asks
// it to stop, waits for its body until a deadline, joins it when it ended and otherwise lets it
// run out alone: a body stuck in work that cannot be interrupted (a copy in the kernel) must not
// hold up the end of the process, which then ends it.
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
    // How long dropping the thread waits for its body before giving it up.
    static constexpr std::chrono::milliseconds kReleaseGrace{500};

    StoppableThread() = default;
    // Starts `body` at once; an exception leaving it is the body's fault (std::terminate).
    explicit StoppableThread(std::function<void(std::stop_token)> body);
    // release(now + kReleaseGrace).
    ~StoppableThread();
    StoppableThread(StoppableThread&&) noexcept = default;
    // Releases the thread held before, within kReleaseGrace.
    StoppableThread& operator=(StoppableThread&& other) noexcept;
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;

    // Asks the body to stop at its next wait; returns at once.
    void request_stop();
    [[nodiscard]] bool joinable() const { return thread_.joinable(); }
    // True once the body has returned (waiting at most `timeout`); true without a thread.
    [[nodiscard]] bool wait_finished(std::chrono::milliseconds timeout) const;
    // Asks for the stop and waits for the body until `deadline`: joins it and gives true when
    // it ended, else leaves it running on its own and gives false. Nothing is held afterwards.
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
