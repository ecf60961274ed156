/*
 * Tracks each job run from its start to its stored row. begin adds the run to runs_, finish moves
 * it to storing_, and stored removes it and wakes waiters. take_all empties runs_ for the shutdown
 * and refuses every later begin.
 */
#include "headless/job_runs_in_flight.hpp"

#include <utility>

namespace kestrin::headless {

bool JobRunsInFlight::begin(const jobs::JobRun& run, std::optional<std::filesystem::path> data_dir) {
    std::lock_guard lock(mutex_);
    if (taken_) return false;
    runs_[run.id] = Unfinished{run, std::move(data_dir)};
    return true;
}

bool JobRunsInFlight::finish(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    // A run that take_all already took, or that never began, is absent here, so finish answers
    // false.
    if (runs_.erase(run_id) == 0) return false;
    storing_.insert(run_id);
    return true;
}

void JobRunsInFlight::stored(const std::string& run_id) {
    {
        std::lock_guard lock(mutex_);
        storing_.erase(run_id);
    }
    changed_.notify_all();
}

bool JobRunsInFlight::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return runs_.empty() && storing_.empty(); });
}

std::vector<JobRunsInFlight::Unfinished> JobRunsInFlight::take_all() {
    std::vector<Unfinished> taken;
    {
        std::lock_guard lock(mutex_);
        taken_ = true;
        for (auto& [id, run] : runs_) taken.push_back(std::move(run));
        runs_.clear();
    }
    changed_.notify_all();
    return taken;
}

}  // namespace kestrin::headless
