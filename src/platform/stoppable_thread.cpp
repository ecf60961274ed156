/*
 * Runs each body on a std::jthread beside a shared State whose finished flag is set as the body's
 * frame unwinds, which lets wait_finished and release wait with a bound where a bare join cannot.
 * release joins only once the flag is up, so it never blocks past its deadline, while join waits
 * without bound. ThreadGroup holds its parts type-erased, stops them newest first, and lets go of
 * those that released in time while keeping the late ones under their names.
 */
#include "platform/stoppable_thread.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kestrin::platform {

StoppableThread::StoppableThread(std::function<void(std::stop_token)> body)
    : StoppableThread("thread", std::move(body)) {}

StoppableThread::StoppableThread(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
    // The lambda keeps its own reference to State, so the flag it sets stays alive after the owner
    // resets or moves state_.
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
    join();
}

StoppableThread& StoppableThread::operator=(StoppableThread&& other) noexcept {
    if (this != &other) {
        // The thread held before is stopped and joined before the other's members replace it.
        join();
        name_ = std::move(other.name_);
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void StoppableThread::request_stop() {
    thread_.request_stop();
}

bool StoppableThread::wait_finished(std::chrono::milliseconds timeout) const {
    // A default-built or already joined object has no State, and its absent body counts as
    // finished.
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->finished; });
}

std::stop_token StoppableThread::stop_token() const {
    // Without a thread, a token that is already stopped is handed out, so a wait on it ends at
    // once.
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
    {
        std::unique_lock lock(state_->mutex);
        // On a time-out the thread and state_ stay held, so a later release or join can wait for
        // it again.
        if (!state_->cv.wait_until(lock, deadline, [&] { return state_->finished; })) return false;
    }
    // The body has returned: the join waits only for the thread's own end.
    thread_.join();
    // state_ is dropped only after the join, so a later wait_finished returns true at once.
    state_.reset();
    return true;
}

void StoppableThread::join() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    state_.reset();
}

ThreadGroup::~ThreadGroup() {
    join();
}

StoppableThread& ThreadGroup::start(std::string name, std::function<void(std::stop_token)> body) {
    std::string thread_name = name;
    return add(std::move(name), StoppableThread(std::move(thread_name), std::move(body)));
}

void ThreadGroup::request_stop() {
    std::lock_guard lock(mutex_);
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) (*it)->request_stop();
}

std::vector<std::string> ThreadGroup::release(std::chrono::steady_clock::time_point deadline) {
    request_stop();
    // The parts are waited for outside the lock, so that names() tells what is still awaited.
    std::vector<Part*> parts;
    {
        std::lock_guard lock(mutex_);
        // Pointers are taken newest first, so the parts are released in the reverse order of their
        // adding.
        for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) parts.push_back(it->get());
    }
    for (Part* p : parts)
        if (p->release(deadline)) p->ended = true;
    std::vector<std::unique_ptr<Part>> ended;
    std::vector<std::string> running;
    {
        std::lock_guard lock(mutex_);
        for (auto& p : parts_) {
            if (p->ended) {
                // Moving a part out leaves a null entry in parts_, which the erase removes so the
                // survivors keep their order of adding.
                ended.push_back(std::move(p));
            } else {
                running.push_back(p->name);
            }
        }
        std::erase(parts_, nullptr);
    }
    return running;  // what ended goes as `ended` does, outside the lock
}

std::vector<std::string> ThreadGroup::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& p : parts_)
        if (!p->ended) names.push_back(p->name);
    return names;
}

void ThreadGroup::join() {
    request_stop();
    std::vector<std::unique_ptr<Part>> parts;
    {
        std::lock_guard lock(mutex_);
        parts.swap(parts_);
    }
    // Each part is dropped in the reverse order of its adding; dropping one joins it.
    while (!parts.empty()) parts.pop_back();
}

void end_process_with_threads_running(int code) {
    // Every spdlog logger and every C stream is flushed here, because _Exit runs no destructor or
    // exit handler that would flush them.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace kestrin::platform
