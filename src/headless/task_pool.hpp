#pragma once
// A small pool of worker threads for short background jobs (firing reports), so that a burst
// of work never starts more than a fixed number of threads. Workers start on demand. Dropping
// the pool stops the jobs under way (through their stop token), drops the pending ones and
// joins the workers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestrin::headless {

class TaskPool {
  public:
    using Job = std::function<void(std::stop_token)>;

    explicit TaskPool(std::size_t max_threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues `job`; a worker runs it soon. Exceptions of a job are caught and logged.
    void post(Job job);

    [[nodiscard]] std::size_t thread_count() const;
    // Jobs queued or running.
    [[nodiscard]] std::size_t outstanding() const;

  private:
    void work(std::stop_token stop);

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    std::vector<std::jthread> workers_;
};

}  // namespace kestrin::headless
