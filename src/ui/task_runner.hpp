#pragma once
// The threads the desktop commands run on. Every call is its own task. Tasks go to one of two
// lanes, each an elastic pool of threads: a lane starts a thread when a task arrives and no idle
// thread of it is waiting, up to the lane's limit; beyond the limit tasks wait in arrival order;
// a thread that stays idle for the idle time-out ends. Calls that can take minutes (a job run, a
// dashboard registration) have a lane of their own, so however many of them run, the quick
// calls keep their threads; a burst of quick calls never starts more threads than their limit.
// The slow lane has none by default: a slow call waiting for another slow call to end would
// answer minutes late, so each one gets a thread as it comes (the page starts them one click at
// a time).
// Each task receives a stop token that the program's end requests; the agent session stops the
// runner within its bound, and dropping it joins every thread, so no command outlives main.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <stop_token>

#include "platform/task_pool.hpp"

namespace kestrin::ui {

enum class TaskLane { quick, slow };

struct TaskRunnerOptions {
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    std::size_t quick_threads = 8;
    std::size_t slow_threads = kNoLimit;
    std::chrono::milliseconds idle_timeout{30000};
};

class TaskRunner {
  public:
    explicit TaskRunner(TaskRunnerOptions options = {});
    // Shuts both lanes down.
    ~TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Returns at once. The task's exceptions are caught and logged. Dropped once shut down.
    void submit(TaskLane lane, std::function<void(std::stop_token)> task);
    void submit(TaskLane lane, std::function<void()> task);

    // Asks the running tasks to stop; tasks that have not started are dropped, new ones are
    // refused, and every thread is joined before it returns.
    void shut_down();

    // As a part of the agent session: asks the running tasks to stop, returns at once.
    void request_stop();
    // shut_down() within `deadline`: true when every thread ended by then; false when a task
    // still runs (its thread stays held, and dropping the runner waits for it).
    bool release(std::chrono::steady_clock::time_point deadline);

    // Threads of the lane that exist now (running a task or idle).
    [[nodiscard]] std::size_t thread_count(TaskLane lane) const;

  private:
    [[nodiscard]] platform::TaskPool& lane(TaskLane which);
    [[nodiscard]] const platform::TaskPool& lane(TaskLane which) const;
    platform::TaskPool quick_;
    platform::TaskPool slow_;
};

}  // namespace kestrin::ui
