#include "ui/task_runner.hpp"

#include <utility>

#include "ui/command_log.hpp"

namespace kestrin::ui {
namespace {

void log_task_failure(std::string_view what) {
    commands_logger()->error("Command task failed: {}", what);
}

}  // namespace

TaskRunner::TaskRunner(TaskRunnerOptions options)
    : quick_(options.quick_threads, log_task_failure, options.idle_timeout),
      slow_(options.slow_threads, log_task_failure, options.idle_timeout) {}

platform::TaskPool& TaskRunner::lane(TaskLane which) {
    return which == TaskLane::quick ? quick_ : slow_;
}

const platform::TaskPool& TaskRunner::lane(TaskLane which) const {
    return which == TaskLane::quick ? quick_ : slow_;
}

void TaskRunner::submit(TaskLane which, std::function<void(std::stop_token)> task) {
    static_cast<void>(lane(which).post(std::move(task)));
}

void TaskRunner::submit(TaskLane which, std::function<void()> task) {
    submit(which, [task = std::move(task)](std::stop_token) { task(); });
}

void TaskRunner::shut_down() {
    // Both lanes are asked first, so that neither waits for the other's tasks to notice.
    quick_.request_stop();
    slow_.request_stop();
    quick_.shut_down();
    slow_.shut_down();
}

std::size_t TaskRunner::thread_count(TaskLane which) const {
    return lane(which).thread_count();
}

void TaskRunner::request_stop() {
    quick_.request_stop();
    slow_.request_stop();
}

bool TaskRunner::release(std::chrono::steady_clock::time_point deadline) {
    request_stop();
    const bool quick = quick_.release(deadline);
    return slow_.release(deadline) && quick;
}

}  // namespace kestrin::ui
