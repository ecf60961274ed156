/*
 * Builds the platform pool with a handler that logs each job's escaped error under the headless
 * target.
 */
#include "headless/task_pool.hpp"

#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::headless {

TaskPool::TaskPool(std::size_t max_threads)
    : platform::TaskPool(max_threads, [](std::string_view what) {
          log::get(log::target::kHeadless)->error("Background task error: {}", what);
      }) {}

}  // namespace kestrin::headless
