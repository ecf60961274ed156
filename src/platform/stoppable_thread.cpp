#include "platform/stoppable_thread.hpp"

#include <utility>

namespace kestrin::platform {

StoppableThread::StoppableThread(std::function<void(std::stop_token)> body)
    : state_(std::make_shared<State>()) {
    thread_ = std::jthread([state = state_, body = std::move(body)](std::stop_token stop) {
        // Marks the end also when the body throws, so that a waiter never waits for nothing.
        struct Finish {
            State& state;
            ~Finish() {
                {
                    std::lock_guard lock(state.mutex);
                    state.finished = true;
                }
                state.cv.notify_all();
            }
        } finish{*state};
        body(std::move(stop));
    });
}

StoppableThread::~StoppableThread() {
    release(std::chrono::steady_clock::time_point::min());
}

StoppableThread& StoppableThread::operator=(StoppableThread&& other) noexcept {
    if (this != &other) {
        release(std::chrono::steady_clock::time_point::min());
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void StoppableThread::request_stop() {
    thread_.request_stop();
}

bool StoppableThread::wait_finished(std::chrono::milliseconds timeout) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->finished; });
}

std::stop_token StoppableThread::stop_token() const {
    if (!thread_.joinable()) {
        std::stop_source stopped;
        stopped.request_stop();
        return stopped.get_token();
    }
    return thread_.get_stop_token();
}

bool StoppableThread::release(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    thread_.request_stop();
    bool in_time = false;
    {
        std::unique_lock lock(state_->mutex);
        in_time = state_->cv.wait_until(lock, deadline, [&] { return state_->finished; });
    }
    thread_.join();
    state_.reset();
    return in_time;
}

}  // namespace kestrin::platform
