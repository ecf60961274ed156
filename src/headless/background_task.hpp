#pragma once
// A background task of the headless agent on a thread of its own. A stop request (the Parts'
// "abort") is noticed by its waits, requests and copies; the caller does not wait for it then.
// Releasing the handle stops the task and waits for it until a deadline; dropping it stops the
// task and joins its thread.
#include <chrono>
#include <functional>
#include <stop_token>

#include "platform/stoppable_thread.hpp"

namespace kestrin::headless {

class BackgroundTask {
  public:
    // Starts `body` at once; its exceptions are caught and logged.
    explicit BackgroundTask(std::function<void(std::stop_token)> body);
    ~BackgroundTask() = default;
    BackgroundTask(BackgroundTask&&) noexcept = default;
    BackgroundTask& operator=(BackgroundTask&&) noexcept = delete;
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Asks the task to stop at its next wait or request; returns at once.
    void request_stop();
    // True once the body has returned (waiting at most `timeout`).
    [[nodiscard]] bool wait_finished(std::chrono::milliseconds timeout) const;
    // Stops the task and waits for it until `deadline`: true when it ended (it is joined), false
    // when it still runs (it stays held).
    bool release(std::chrono::steady_clock::time_point deadline);

  private:
    platform::StoppableThread thread_;
};

}  // namespace kestrin::headless
