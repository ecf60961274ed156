#pragma once
// A background task of the headless agent on a thread of its own. Aborting it is a stop
// request that its waits and requests notice; the caller does not wait for it then. Dropping
// the handle joins the thread when it ends within a short grace, else lets it run out alone
// (a copy that cannot be interrupted must not hold up the end of the process).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kestrin::headless {

class BackgroundTask {
  public:
    static constexpr std::chrono::milliseconds kJoinGrace{2000};

    // Starts `body` at once; its exceptions are caught and logged.
    explicit BackgroundTask(std::function<void(std::stop_token)> body);
    ~BackgroundTask();
    BackgroundTask(BackgroundTask&&) noexcept = default;
    BackgroundTask& operator=(BackgroundTask&&) noexcept = delete;
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Asks the task to stop at its next wait or request; returns at once.
    void abort();
    // True once the body has returned (waiting at most `timeout`).
    [[nodiscard]] bool wait_finished(std::chrono::milliseconds timeout) const;

  private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable cv;
        bool finished = false;
    };
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace kestrin::headless
