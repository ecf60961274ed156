#pragma once
// The threads the desktop commands run on. Every call is its own task. Tasks go to one of two
// lanes, each an elastic pool of threads: a lane starts a thread when a task arrives and no idle
// thread of it is waiting, up to the lane's limit; beyond the limit tasks wait in arrival order;
// a thread that stays idle for the idle time-out ends. Calls that can take minutes (a job run, a
// dashboard registration) have a lane of their own, so however many of them run, the quick
// calls keep their threads; a burst of quick calls never starts more threads than their limit.
// The slow lane has none by default: a slow call waiting for another slow call to end would
// answer minutes late, so each one gets a thread as it comes (the page starts them one click at
// a time). Calls that read a whole table (the lists) have a small lane of their own as well, so
// that however many of them are asked, the quick calls keep their threads; and a list asked
// while the same list is being built shares that answer rather than building another.
// Each task receives a stop token that the program's end requests; the agent session stops the
// runner within its bound, and dropping it joins every thread, so no command outlives main.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task_pool.hpp"

namespace kestrin::ui {

enum class TaskLane { quick, slow, list };

struct TaskRunnerOptions {
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    std::size_t quick_threads = 8;
    std::size_t slow_threads = kNoLimit;
    std::size_t list_threads = 2;
    std::chrono::milliseconds idle_timeout{30000};
};

// The answer of a call that the runner refused or dropped because the program is ending.
inline constexpr std::string_view kNotStartedText = "The agent is stopping: the call was not started";

// What a shared task answers: ok with its text, or not ok with the error text.
struct SharedResult {
    bool ok = false;
    std::string text;
};

class TaskRunner {
  public:
    explicit TaskRunner(TaskRunnerOptions options = {});
    // Shuts both lanes down.
    ~TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Returns at once. The task's exceptions are caught and logged. Refused once shut down:
    // false then, and the task is dropped unrun.
    bool submit(TaskLane lane, std::function<void(std::stop_token)> task);
    bool submit(TaskLane lane, std::function<void()> task);

    using Build = std::function<SharedResult(std::stop_token)>;
    using Take = std::function<void(bool ok, std::string text)>;
    // Runs `build` as a task of the lane and hands its result to `take`, unless a build of the
    // same `key` is queued or running: `take` then gets that build's result. Every `take` is
    // called once: with kNotStartedText (not ok) when the build was refused or dropped unrun, or
    // with the build's own error text when it throws. Returns at once.
    void submit_shared(TaskLane lane, std::string key, Build build, Take take);
    // The same for a build that may hand on a first part of its answer through `head` (once,
    // before it returns): each taker's `take_head` (when not null) that joined before it gets it,
    // before its `take`; one that joins after it gets only the answer.
    using Head = std::function<void(std::string text)>;
    using HeadedBuild = std::function<SharedResult(std::stop_token, const Head& head)>;
    void submit_shared(TaskLane lane, std::string key, HeadedBuild build, Take take, Head take_head);
    // What the shared builds are reading may have changed (a command changed a table): a build
    // queued or running now still answers those that asked for it, but one asked from now on is
    // built anew, so that it never answers with rows read before the change.
    void detach_shared();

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
    struct Flight {
        std::vector<Take> takers;
        std::vector<Head> head_takers;
        bool head_given = false;  // the build handed its first part on
    };
    class FlightTicket;
    // Takes `flight` out of the map (unless it was detached) and hands `result` to each of its
    // takers.
    void land(const std::string& key, const std::shared_ptr<Flight>& flight, SharedResult result);
    // Keeps the first part of `flight` and hands it to each of its takers.
    void give_head(const std::shared_ptr<Flight>& flight, std::string text);
    [[nodiscard]] platform::TaskPool& lane(TaskLane which);
    [[nodiscard]] const platform::TaskPool& lane(TaskLane which) const;
    // Before the lanes: the tasks a lane drops at its end land their flights here.
    std::mutex flights_mutex_;
    // The flights that a list asked now joins; a detached one is held by its task alone.
    std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
    platform::TaskPool quick_;
    platform::TaskPool slow_;
    platform::TaskPool list_;
};

}  // namespace kestrin::ui
