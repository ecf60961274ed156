#pragma once
// The threads the desktop commands run on. Every call is its own task. Tasks go to one of two
// lanes, each an elastic set of threads: a lane starts a thread when a task arrives and no idle
// thread of it is waiting, up to the lane's limit; beyond the limit tasks wait in arrival order;
// a thread that stays idle for the idle time-out ends. Calls that can take minutes (a job run, a
// dashboard registration) have a lane of their own, so however many of them run, the quick
// calls keep their threads; and a burst of calls never starts more threads than the two limits.
// The runner never joins its threads: at the end of the program a task still running is given
// up with the process.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kestrin::ui {

enum class TaskLane { quick, slow };

struct TaskRunnerOptions {
    std::size_t quick_threads = 8;
    std::size_t slow_threads = 16;
    std::chrono::milliseconds idle_timeout{30000};
};

class TaskRunner {
  public:
    explicit TaskRunner(TaskRunnerOptions options = {});
    // Tasks that have not started are dropped; running ones finish on their own threads.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Returns at once. The task's exceptions are caught and logged.
    void submit(TaskLane lane, std::function<void()> task);

    // Threads of the lane that exist now (running a task or idle).
    [[nodiscard]] std::size_t thread_count(TaskLane lane) const;

    // The process-wide runner of the commands; never destroyed, so that threads still
    // running at the end of the program never touch a freed runner.
    [[nodiscard]] static TaskRunner& shared();

  private:
    struct Lane;
    std::shared_ptr<Lane> quick_;
    std::shared_ptr<Lane> slow_;
    [[nodiscard]] const std::shared_ptr<Lane>& lane(TaskLane which) const;
};

}  // namespace kestrin::ui
