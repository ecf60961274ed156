#include "headless/task_pool.hpp"

#include "platform/log.hpp"

namespace kestrin::headless {

TaskPool::TaskPool(std::size_t max_threads)
    : platform::TaskPool(max_threads, [](std::string_view what) {
          log::get("kestrin_agent::headless")->error("Background task error: {}", what);
      }) {}

}  // namespace kestrin::headless
