#include "platform/task_pool.hpp"

#include <exception>
#include <system_error>
#include <utility>

namespace kestrin::platform {

TaskPool::TaskPool(std::size_t max_threads, ErrorSink on_error, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_timeout_(idle_timeout),
      on_error_(std::move(on_error)) {}

TaskPool::~TaskPool() {
    shut_down();
    std::list<Worker> stopping;
    {
        std::lock_guard lock(mutex_);
        stopping.swap(stopping_);
    }
    stopping.clear();  // joins, however long the tasks take
}

bool TaskPool::post(Task task) {
    std::list<Worker> ended;
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    reap_locked(ended);
    tasks_.push_back(std::move(task));
    // Every waiting task needs an idle thread; start one when they are all taken.
    if (idle_ < tasks_.size() && workers_.size() < max_threads_) {
        try {
            Worker& worker = workers_.emplace_back();
            worker.thread = StoppableThread([this, &worker](std::stop_token) { work(worker); });
        } catch (const std::system_error& e) {
            // The task waits for a thread of the pool that frees up.
            workers_.pop_back();
            if (on_error_) on_error_(e.what());
        }
    }
    lock.unlock();
    cv_.notify_one();
    return true;  // the ended threads are joined here, outside the lock
}

void TaskPool::request_stop() {
    // Closed at once: a worker freed by the stop must not take a queued task meanwhile.
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
    stop_.request_stop();
    cv_.notify_all();
}

void TaskPool::shut_down() {
    static_cast<void>(release(std::chrono::steady_clock::time_point::max()));
}

bool TaskPool::release(std::chrono::steady_clock::time_point deadline) {
    std::list<Worker> workers;
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
        workers.swap(workers_);
        workers.splice(workers.end(), stopping_);  // an earlier release's are waited for again
    }
    stop_.request_stop();
    cv_.notify_all();
    dropped.clear();
    // A worker only touches its own entry and the pool's members, all alive until it is
    // joined: those still running at the deadline are kept for the destructor to wait for.
    for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if (!it->thread.release(deadline)) {
            std::lock_guard lock(mutex_);
            stopping_.splice(stopping_.end(), workers, it);
        }
        it = next;
    }
    workers.clear();
    std::lock_guard lock(mutex_);
    return stopping_.empty() || std::all_of(stopping_.begin(), stopping_.end(),
                                            [](const Worker& w) { return !w.thread.joinable(); });
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(mutex_);
    std::size_t alive = 0;
    for (const auto& w : workers_) alive += w.done ? 0 : 1;
    return alive;
}

std::size_t TaskPool::outstanding() const {
    std::lock_guard lock(mutex_);
    return tasks_.size() + running_;
}

void TaskPool::reap_locked(std::list<Worker>& ended) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done) ended.splice(ended.end(), workers_, it);
        it = next;
    }
}

void TaskPool::work(Worker& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty() && !closed_) {
            ++idle_;
            const auto ready = [&] { return !tasks_.empty() || closed_; };
            const bool woken = idle_timeout_ == kNoIdleEnd ? (cv_.wait(lock, ready), true)
                                                           : cv_.wait_for(lock, idle_timeout_, ready);
            --idle_;
            if (!woken) break;
        }
        if (closed_) break;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        try {
            task(stop_.get_token());
        } catch (const std::exception& e) {
            if (on_error_) on_error_(e.what());
        } catch (...) {
            if (on_error_) on_error_("unknown exception");
        }
        task = nullptr;  // the task's captures are released before the lock is taken again
        lock.lock();
        --running_;
    }
    self.done = true;
}

}  // namespace kestrin::platform
