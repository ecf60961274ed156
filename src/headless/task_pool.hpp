#pragma once
// The pool of the headless agent's short background jobs (firing reports), so that a burst of
// work never starts more than a fixed number of threads. Dropping the pool stops the jobs under
// way (through their stop token), drops the pending ones and joins the workers.
#include <cstddef>

#include "platform/task_pool.hpp"

namespace kestrin::headless {

class TaskPool : public platform::TaskPool {
  public:
    using Job = Task;
    // A job's exception is logged as a background task error.
    explicit TaskPool(std::size_t max_threads);
};

}  // namespace kestrin::headless
