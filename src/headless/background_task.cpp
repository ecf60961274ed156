#include "headless/background_task.hpp"

#include <exception>
#include <utility>

#include "platform/log.hpp"

namespace kestrin::headless {

BackgroundTask::BackgroundTask(std::function<void(std::stop_token)> body)
    : state_(std::make_shared<State>()) {
    thread_ = std::jthread([state = state_, body = std::move(body)](std::stop_token stop) {
        try {
            body(stop);
        } catch (const std::exception& e) {
            log::get("kestrin_agent::headless")->error("Background task error: {}", e.what());
        } catch (...) {
            log::get("kestrin_agent::headless")->error("Background task error: unknown exception");
        }
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
        }
        state->cv.notify_all();
    });
}

BackgroundTask::~BackgroundTask() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (wait_finished(kJoinGrace)) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void BackgroundTask::abort() {
    thread_.request_stop();
}

bool BackgroundTask::wait_finished(std::chrono::milliseconds timeout) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->finished; });
}

}  // namespace kestrin::headless
