#pragma once
// A small elastic pool of stoppable threads for short or long background tasks. A thread starts
// when a task arrives and no idle thread waits, up to the pool's limit; beyond it tasks wait in
// arrival order; a thread idle for the idle time-out ends. Every task receives the pool's stop
// token. Shutting the pool down refuses new tasks, drops the ones not started, asks the running
// ones to stop through their token and joins every thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "platform/stoppable_thread.hpp"

namespace kestrin::platform {

class TaskPool {
  public:
    using Task = std::function<void(std::stop_token)>;
    // Told what escaped a task (its exception's text); the thread goes on serving.
    using ErrorSink = std::function<void(std::string_view what)>;
    static constexpr std::chrono::milliseconds kNoIdleEnd = std::chrono::milliseconds::max();

    TaskPool(std::size_t max_threads, ErrorSink on_error,
             std::chrono::milliseconds idle_timeout = kNoIdleEnd);
    // shut_down().
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues `task`; false once the pool is shut down (the task is dropped).
    bool post(Task task);
    // Asks the running tasks to stop and closes the pool: queued tasks are dropped and later
    // ones refused, as after a shut-down; returns at once.
    void request_stop();
    // See the top; returns once every thread has been joined. Idempotent.
    void shut_down();
    // The same within `deadline`: true when every thread ended by then and was joined; false
    // when some still run their task (they stay held, asked to stop, and the destructor waits
    // for them). Never waits past `deadline`.
    bool release(std::chrono::steady_clock::time_point deadline);

    // Threads that exist now (running a task or idle).
    [[nodiscard]] std::size_t thread_count() const;
    // Tasks queued or running.
    [[nodiscard]] std::size_t outstanding() const;

  private:
    struct Worker {
        StoppableThread thread;
        bool done = false;
    };
    void work(Worker& self);
    void reap_locked(std::list<Worker>& ended);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;
    const ErrorSink on_error_;
    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::list<Worker> workers_;
    std::list<Worker> stopping_;  // still running at a release's deadline
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace kestrin::platform
