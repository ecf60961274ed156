/*
 * Implements the session's ordered stop and the reporting of repeated stop signals. The
 * constructor ties the root stop source to the thread group through a stop callback, so one root
 * request reaches every part. close() stops the queue and watcher, records in StopProgress what
 * the stop waits for, then releases the group against a deadline. The destructor does the same
 * without a bound. The later-signal handler reads StopProgress only under its mutex.
 */
#include "headless/agent_session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "platform/log.hpp"

namespace kestrin::headless {

void StopProgress::waiting_for(std::function<std::string()> what, std::optional<Clock::time_point> until) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    until_ = until;
}

std::optional<std::string> StopProgress::later_signal_line(platform::ShutdownSignal signal,
                                                           Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // At most one line a second; a signal sooner is only counted. For example, signals at 0 s, 0.4
    // s and 0.7 s give one line, and one at 1.2 s writes a line ending "; 2 more signals since the
    // last line".
    if (last_line_ && now - *last_line_ < std::chrono::seconds(1)) {
        ++held_back_;
        return std::nullopt;
    }
    last_line_ = now;
    std::string line = fmt::format("Received {} again: the shutdown still waits for {}",
                                   platform::shutdown_signal_name(signal),
                                   what_ ? what_() : std::string("the start-up step under way to end"));
    if (until_) {
        // The time left is clamped at zero and rounded up: 2.1 s left prints as 3 s, and a passed
        // deadline as 0 s.
        const auto left =
            std::chrono::ceil<std::chrono::seconds>(std::max(*until_ - now, Clock::duration::zero()));
        line += fmt::format(" ({} s at most)", left.count());
    }
    if (held_back_ != 0)
        line += fmt::format("; {} more signals since the last line", std::exchange(held_back_, 0));
    return line;
}

AgentSession::AgentSession(std::string_view log_target, std::function<Clock::time_point()> clock)
    : log_target_(log_target), clock_(clock ? std::move(clock) : [] { return Clock::now(); }) {
    // Any root request, from close(), request_stop() or the destructor, runs group_.request_stop()
    // through this callback.
    fan_out_.emplace(root_.get_token(), std::function<void()>([this] { group_.request_stop(); }));
}

AgentSession::~AgentSession() {
    // The handler captures this and reads progress_ and clock_, so it is detached before anything
    // else goes.
    stop_reporting_later_signals();
    // Unregistered here, so the root request below no longer reaches the group through the
    // callback.
    fan_out_.reset();
    // Nothing fires once the threads that borrow what a firing uses begin to go.
    static_cast<void>(stop_watcher());
    root_.request_stop();
    // The threads end here; what they borrowed goes after them, with the members.
    group_.join();
}

triggers::TriggerWatcher& AgentSession::keep_watcher(std::unique_ptr<triggers::TriggerWatcher> watcher) {
    // A watcher held before is destroyed here without stop_watcher() being called on it.
    watcher_ = std::move(watcher);
    return *watcher_;
}

bool AgentSession::stop_watcher() {
    if (!watcher_) return false;
    watcher_->stop();
    return true;
}

void AgentSession::keep_connection(db::Connection connection) {
    connections_.push_back(std::move(connection));
}

void AgentSession::close_watcher_and_queue() {
    // The guard lets close() run more than once while starting the queue's shutdown only once.
    if (!queue_.is_shutting_down()) queue_.initiate_shutdown();
    static_cast<void>(stop_watcher());
}

platform::StoppableThread& AgentSession::start(std::string name, std::function<void(std::stop_token)> body) {
    // Copied before `name` is moved into add(), since the thread and the group each keep a name.
    std::string thread_name = name;
    return add(std::move(name), platform::StoppableThread(std::move(thread_name), std::move(body)));
}

platform::ShutdownListener& AgentSession::take_listener(
    std::unique_ptr<platform::ShutdownListener> listener) {
    // The handler on a listener held before is cleared before that listener is replaced.
    stop_reporting_later_signals();
    listener->on_later_signal([this](platform::ShutdownSignal signal) {
        if (auto line = progress_.later_signal_line(signal, clock_()))
            log::get(log_target_)->warn("{}", *line);
    });
    listener_ = std::move(listener);
    return *listener_;
}

void AgentSession::stop_reporting_later_signals() {
    if (listener_) listener_->on_later_signal({});
}

SessionOutcome AgentSession::close(Clock::time_point deadline) {
    close_watcher_and_queue();
    // Set before the root stop, so a signal during the wait names the group's threads.
    progress_.waiting_for(
        [this] { return fmt::format("the threads {} to end", fmt::join(group_.names(), ", ")); }, deadline);
    root_.request_stop();
    SessionOutcome outcome{group_.release(deadline)};
    if (!outcome.all_stopped()) {
        log::get(log_target_)
            ->error(
                "The shutdown's time-out has passed with {} threads still running: {}; the program ends "
                "without waiting for them",
                outcome.still_running.size(), fmt::join(outcome.still_running, ", "));
        // Connections stay open: a thread left running may still use one.
        return outcome;
    }
    // No thread is left to use them.
    connections_.clear();
    return outcome;
}

}  // namespace kestrin::headless
