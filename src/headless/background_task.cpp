/*
 * Runs a body on a StoppableThread named "background task" and catches whatever it throws, so a
 * throw only ends the body with an ERROR line. The other methods forward to that thread.
 */
#include "headless/background_task.hpp"

#include <exception>
#include <utility>

#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::headless {

BackgroundTask::BackgroundTask(std::function<void(std::stop_token)> body)
    : thread_("background task", [body = std::move(body)](std::stop_token stop) {
          try {
              body(stop);
          } catch (const std::exception& e) {
              log::get(log::target::kHeadless)->error("Background task error: {}", e.what());
          } catch (...) {
              // Exceptions not derived from std::exception carry no message, so a fixed text is
              // logged.
              log::get(log::target::kHeadless)->error("Background task error: unknown exception");
          }
      }) {}

void BackgroundTask::request_stop() {
    thread_.request_stop();
}

bool BackgroundTask::wait_finished(std::chrono::milliseconds timeout) const {
    return thread_.wait_finished(timeout);
}

bool BackgroundTask::release(std::chrono::steady_clock::time_point deadline) {
    return thread_.release(deadline);
}

}  // namespace kestrin::headless
