#include "headless/task_pool.hpp"

#include <exception>
#include <utility>

#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::headless {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(mutex_);
        jobs_.clear();
        workers = std::move(workers_);
    }
    for (auto& w : workers) w.request_stop();
    cv_.notify_all();
    // Each jthread joins as `workers` goes.
}

void TaskPool::post(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && workers_.size() < max_threads_) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
    cv_.notify_one();
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::size_t TaskPool::outstanding() const {
    std::lock_guard lock(mutex_);
    return jobs_.size() + running_;
}

void TaskPool::work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool have = cv_.wait(lock, stop, [&] { return !jobs_.empty(); });
        --idle_;
        if (!have || stop.stop_requested()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        try {
            job(stop);
        } catch (const std::exception& e) {
            log::get(log::target::kHeadless)->error("Background task error: {}", e.what());
        } catch (...) {
            log::get(log::target::kHeadless)->error("Background task error: unknown exception");
        }
        job = nullptr;
        lock.lock();
        --running_;
    }
}

}  // namespace kestrin::headless
