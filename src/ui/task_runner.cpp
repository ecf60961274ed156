#include "ui/task_runner.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "ui/command_log.hpp"

namespace kestrin::ui {

struct TaskRunner::Lane {
    Lane(std::size_t limit, std::chrono::milliseconds idle) : max_threads(limit), idle_timeout(idle) {}
    const std::size_t max_threads;
    const std::chrono::milliseconds idle_timeout;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closed = false;
};

namespace {

void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        commands_logger()->error("Command task failed: {}", e.what());
    } catch (...) {
        commands_logger()->error("Command task failed: unknown error");
    }
}

// The body of one thread of a lane: takes tasks until the lane closes or no task came for
// the idle time-out. The thread owns a reference to the lane, so the runner may go first.
template <class Lane>
void work(const std::shared_ptr<Lane>& lane) {
    std::unique_lock lock(lane->mutex);
    for (;;) {
        if (lane->tasks.empty() && !lane->closed) {
            ++lane->idle;
            const bool woken = lane->cv.wait_for(lock, lane->idle_timeout,
                                                 [&] { return !lane->tasks.empty() || lane->closed; });
            --lane->idle;
            if (!woken) break;
        }
        if (lane->closed) break;
        std::function<void()> task = std::move(lane->tasks.front());
        lane->tasks.pop_front();
        lock.unlock();
        run_guarded(task);
        task = nullptr;  // the call's captures are released before the lock is taken again
        lock.lock();
    }
    --lane->threads;
}

}  // namespace

TaskRunner::TaskRunner(TaskRunnerOptions options)
    : quick_(std::make_shared<Lane>(options.quick_threads, options.idle_timeout)),
      slow_(std::make_shared<Lane>(options.slow_threads, options.idle_timeout)) {}

TaskRunner::~TaskRunner() {
    for (const auto* l : {&quick_, &slow_}) {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock((*l)->mutex);
            (*l)->closed = true;
            dropped.swap((*l)->tasks);
        }
        (*l)->cv.notify_all();
    }
}

const std::shared_ptr<TaskRunner::Lane>& TaskRunner::lane(TaskLane which) const {
    return which == TaskLane::quick ? quick_ : slow_;
}

void TaskRunner::submit(TaskLane which, std::function<void()> task) {
    const std::shared_ptr<Lane>& l = lane(which);
    std::unique_lock lock(l->mutex);
    if (l->closed) return;
    l->tasks.push_back(std::move(task));
    // Every waiting task needs an idle thread; start one when they are all taken.
    if (l->idle >= l->tasks.size() || l->threads >= l->max_threads) {
        lock.unlock();
        l->cv.notify_one();
        return;
    }
    try {
        std::thread(work<Lane>, l).detach();
        ++l->threads;
    } catch (const std::system_error& e) {
        // The task waits for a thread of the lane that frees up.
        commands_logger()->error("Failed to start a command thread: {}", e.what());
    }
}

std::size_t TaskRunner::thread_count(TaskLane which) const {
    const std::shared_ptr<Lane>& l = lane(which);
    std::lock_guard lock(l->mutex);
    return l->threads;
}

TaskRunner& TaskRunner::shared() {
    static TaskRunner* const runner = new TaskRunner();
    return *runner;
}

}  // namespace kestrin::ui
