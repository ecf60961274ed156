#pragma once
// A background task of the headless agent on a thread of its own. Aborting it is a stop
// request that its waits, requests and copies notice; the caller does not wait for it then.
// Releasing or dropping the handle stops the task and joins its thread.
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
    void abort();
    // True once the body has returned (waiting at most `timeout`).
    [[nodiscard]] bool wait_finished(std::chrono::milliseconds timeout) const;
    // Stops the task and joins it; false when it ended only after `deadline`.
    bool release(std::chrono::steady_clock::time_point deadline);

  private:
    platform::StoppableThread thread_;
};

}  // namespace kestrin::headless
