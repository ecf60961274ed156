/*
 * Runs desktop command tasks on three thread pools, one per TaskLane, and lets callers share one
 * build of an answer by key. Each shared build is a Flight kept in flights_ under flights_mutex_:
 * a second submit_shared for a queued or running key only adds its takers, and the build is posted
 * once. A FlightTicket held by the posted task makes sure the flight lands exactly once, with the
 * build's result or, when the task is dropped unrun, with kNotStartedText. Landing and handing on
 * a first part take the takers out under the lock and call them after it is released.
 */
#include "ui/task_runner.hpp"

#include <exception>
#include <utility>

#include "ui/command_log.hpp"

namespace kestrin::ui {
namespace {

// The failure handler given to every pool; submit_shared also uses it for exceptions that a shared
// build throws.
void log_task_failure(std::string_view what) {
    commands_logger()->error("Command task failed: {}", what);
}

}  // namespace

// Held by the task of one flight: lands it with the build's result, or, when the task is
// dropped unrun (refused, or queued at the runner's end), with kNotStartedText.
class TaskRunner::FlightTicket {
  public:
    FlightTicket(TaskRunner& runner, std::string key, std::shared_ptr<Flight> flight)
        : runner_(runner), key_(std::move(key)), flight_(std::move(flight)) {}
    // Runs when the last copy of the posted task is destroyed; if the build never landed (the pool
    // refused the task or dropped it at its end), the takers still get a not-ok answer.
    ~FlightTicket() {
        if (!landed_) runner_.land(key_, flight_, {false, std::string(kNotStartedText)});
    }
    FlightTicket(const FlightTicket&) = delete;
    FlightTicket& operator=(const FlightTicket&) = delete;
    void land(SharedResult result) {
        // Set before landing so that the destructor does not land the flight a second time.
        landed_ = true;
        runner_.land(key_, flight_, std::move(result));
    }
    void give_head(std::string text) { runner_.give_head(flight_, std::move(text)); }

  private:
    TaskRunner& runner_;
    const std::string key_;
    const std::shared_ptr<Flight> flight_;
    bool landed_ = false;
};

TaskRunner::TaskRunner(TaskRunnerOptions options)
    : quick_(options.quick_threads, log_task_failure, options.idle_timeout),
      slow_(options.slow_threads, log_task_failure, options.idle_timeout),
      list_(options.list_threads, log_task_failure, options.idle_timeout) {}

// Any value that is neither quick nor slow falls through to the list pool.
platform::TaskPool& TaskRunner::lane(TaskLane which) {
    switch (which) {
        case TaskLane::quick:
            return quick_;
        case TaskLane::slow:
            return slow_;
        case TaskLane::list:
            break;
    }
    return list_;
}

const platform::TaskPool& TaskRunner::lane(TaskLane which) const {
    // The const overload reuses the non-const lookup, which only picks a member and changes
    // nothing.
    return const_cast<TaskRunner*>(this)->lane(which);
}

bool TaskRunner::submit(TaskLane which, std::function<void(std::stop_token)> task) {
    return lane(which).post(std::move(task));
}

bool TaskRunner::submit(TaskLane which, std::function<void()> task) {
    return submit(which, [task = std::move(task)](std::stop_token) { task(); });
}

// Adapts a plain Build to a HeadedBuild that ignores the head, with a null take_head so that no
// head takers are recorded.
void TaskRunner::submit_shared(TaskLane which, std::string key, Build build, Take take) {
    submit_shared(
        which, std::move(key),
        [build = std::move(build)](std::stop_token stop, const Head&) { return build(std::move(stop)); },
        std::move(take), nullptr);
}

void TaskRunner::submit_shared(TaskLane which, std::string key, HeadedBuild build, Take take,
                               Head take_head) {
    // Allocated before the lock is taken; on the join path it is simply discarded.
    auto flight = std::make_shared<Flight>();
    {
        const std::lock_guard lock(flights_mutex_);
        // Joining: the take is added to the existing flight and no second build is posted.
        if (auto found = flights_.find(key); found != flights_.end()) {
            Flight& joined = *found->second;
            joined.takers.push_back(std::move(take));
            // One that comes after the first part was handed on waits for the whole answer.
            if (take_head && !joined.head_given) joined.head_takers.push_back(std::move(take_head));
            return;
        }
        flight->takers.push_back(std::move(take));
        if (take_head) flight->head_takers.push_back(std::move(take_head));
        flights_.insert_or_assign(key, flight);
    }
    // Made outside the lock; the key is moved into the ticket, which needs it to find and erase
    // the flight when it lands.
    auto ticket = std::make_shared<FlightTicket>(*this, std::move(key), std::move(flight));
    // A refused task is dropped at once: its ticket lands the flight as not started.
    static_cast<void>(
        lane(which).post([ticket = std::move(ticket), build = std::move(build)](std::stop_token stop) {
            // Captures the ticket by reference, so it is only usable while the build runs inside
            // this task.
            const Head head = [&ticket](std::string text) { ticket->give_head(std::move(text)); };
            SharedResult result;
            // Exceptions become not-ok results carrying their text, so every taker is still
            // called.
            try {
                result = build(std::move(stop), head);
            } catch (const std::exception& e) {
                log_task_failure(e.what());
                result = {false, e.what()};
            } catch (...) {
                log_task_failure("unknown exception");
                result = {false, "unknown exception"};
            }
            ticket->land(std::move(result));
        }));
}

// Detached flights stay alive through their tickets and still answer their takers; land's identity
// check keeps them from erasing a newer flight under the same key.
void TaskRunner::detach_shared() {
    const std::lock_guard lock(flights_mutex_);
    flights_.clear();
}

void TaskRunner::give_head(const std::shared_ptr<Flight>& flight, std::string text) {
    std::vector<Head> takers;
    {
        const std::lock_guard lock(flights_mutex_);
        // The check and set under the lock let only the first call hand anything on, and they stop
        // later joiners from adding head takers.
        if (flight->head_given) return;
        flight->head_given = true;
        takers = std::move(flight->head_takers);
    }
    // Callers are invoked outside the lock, so a taker may call back into the runner; with three
    // takers the first two get copies and the last gets the moved text.
    for (std::size_t i = 0; i + 1 < takers.size(); ++i) takers[i](text);
    if (!takers.empty()) takers.back()(std::move(text));
}

void TaskRunner::land(const std::string& key, const std::shared_ptr<Flight>& flight, SharedResult result) {
    std::vector<Take> takers;
    {
        const std::lock_guard lock(flights_mutex_);
        // Erases only when the map still holds this flight; after detach_shared a new flight may
        // sit under the key. Once erased, a new ask starts a fresh build.
        if (const auto found = flights_.find(key); found != flights_.end() && found->second == flight)
            flights_.erase(found);
        // Head takers that never received a first part are dropped here; they still get the answer
        // below.
        takers = std::move(flight->takers);
    }
    // Each taker gets the answer's text; the last one takes it over.
    for (std::size_t i = 0; i + 1 < takers.size(); ++i) takers[i](result.ok, result.text);
    if (!takers.empty()) takers.back()(result.ok, std::move(result.text));
}

void TaskRunner::shut_down() {
    // Every lane is asked first, so that none waits for another's tasks to notice.
    request_stop();
    // Each pool is shut down in turn after all have been asked to stop.
    quick_.shut_down();
    slow_.shut_down();
    list_.shut_down();
}

std::size_t TaskRunner::thread_count(TaskLane which) const {
    return lane(which).thread_count();
}

void TaskRunner::request_stop() {
    quick_.request_stop();
    slow_.request_stop();
    list_.request_stop();
}

bool TaskRunner::release(std::chrono::steady_clock::time_point deadline) {
    request_stop();
    // All three lanes are released against the same deadline; list_ is called first in the final
    // expression, so no release is skipped by short-circuiting.
    const bool quick = quick_.release(deadline);
    const bool slow = slow_.release(deadline);
    return list_.release(deadline) && quick && slow;
}

}  // namespace kestrin::ui
