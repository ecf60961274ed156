#pragma once
// One agent session: what both programs' agents own while they run, as a torrent client's
// session owns its subsystems. The root stop source, every background thread of the agent (one
// line to add one), the job runs in flight, and what those threads use: the data folder held,
// the register of the agent's own files, the transfer queue, the folder watcher and the database
// connections. The session is their one owner and its threads borrow them; they are declared in
// the order the close takes them, so that, going in the reverse order, the threads go before
// anything they use. The session also knows what its stop is waiting for, so that a second stop
// signal during it can say so.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/own_files.hpp"
#include "core/queue.hpp"
#include "db/connection.hpp"
#include "db/data_folder.hpp"
#include "headless/job_runs_in_flight.hpp"
#include "platform/signals.hpp"
#include "platform/stoppable_thread.hpp"
#include "triggers/watcher.hpp"

namespace kestrin::headless {

class StopProgress {
  public:
    using Clock = std::chrono::steady_clock;
    // From now on the stop waits for what `what` tells (asked each time a line is written),
    // until `until` at most (none: no bound known yet).
    void waiting_for(std::function<std::string()> what, std::optional<Clock::time_point> until);
    // The line for a stop signal that came after the first: "Received SIGTERM again: the
    // shutdown still waits for 2 running transfers (12 s at most)". None while the lines of a
    // storm are held back: at most one a second, the others counted in the next.
    [[nodiscard]] std::optional<std::string> later_signal_line(platform::ShutdownSignal signal,
                                                               Clock::time_point now = Clock::now());

  private:
    std::mutex mutex_;
    std::function<std::string()> what_;
    std::optional<Clock::time_point> until_;
    std::optional<Clock::time_point> last_line_;
    std::size_t held_back_ = 0;
};

// What a close did.
struct SessionOutcome {
    // The parts still running at the close's deadline, in the order they were added; they are
    // not waited for, and the program ends without them.
    std::vector<std::string> still_running;
    [[nodiscard]] bool all_stopped() const { return still_running.empty(); }
};

class AgentSession {
  public:
    using Clock = std::chrono::steady_clock;
    // `log_target` is where the session writes its lines; `clock` tells the time of a later
    // signal (tests give their own; none: the steady clock).
    explicit AgentSession(std::string_view log_target, std::function<Clock::time_point()> clock = {});
    // Stops every part and joins it, however long that takes (a bounded close comes first), then
    // lets go of what they used: the session can go at any point of a start-up.
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // The root stop: requested by close(), and by the owner when the agent ends. Every part is
    // asked to stop with it.
    [[nodiscard]] std::stop_token stop_token() const { return root_.get_token(); }
    void request_stop() { root_.request_stop(); }

    // Holds `part` (any type with request_stop() and release(deadline), as a thread, a task, a
    // scheduler or a pool has them) under `name` until the close, and returns it. Adding a
    // background task to the agent is this one line. A part added once the stop was requested
    // is asked to stop at once.
    template <class Part>
    Part& add(std::string name, Part part) {
        Part& held = group_.add(std::move(name), std::move(part));
        if (root_.stop_requested()) platform::ThreadGroup::ask_to_stop(held);
        return held;
    }
    // Starts `body` on a thread named `name`, held as a part.
    platform::StoppableThread& start(std::string name, std::function<void(std::stop_token)> body);

    // What the threads borrow, in the order of their declaration. Each lives as long as the
    // session, so a thread's reference stays good for the thread's whole life, and for the
    // process's when a thread that does not stop is left running (the program then ends without
    // destructors).
    //
    // The data folder, the one road to agent.db: the owner calls hold() on it once it holds the
    // folder's lock; it goes last of all, after every connection opened through it.
    [[nodiscard]] db::DataFolder& data_folder() { return data_folder_; }
    [[nodiscard]] core::OwnFiles& own_files() { return own_files_; }
    [[nodiscard]] core::TransferQueue& queue() { return queue_; }
    // The folder watcher, held from now on; its threads are stopped by the close, before the
    // session's own threads.
    triggers::TriggerWatcher& keep_watcher(std::unique_ptr<triggers::TriggerWatcher> watcher);
    [[nodiscard]] triggers::TriggerWatcher* watcher() { return watcher_.get(); }
    // Stops the watcher's threads at once (nothing fires afterwards); it stays held, since
    // the threads that borrow it may still call it. True when there was one to stop.
    bool stop_watcher();
    // A database connection kept open while the agent runs, closed by the close.
    void keep_connection(db::Connection connection);

    [[nodiscard]] JobRunsInFlight& runs_in_flight() { return runs_; }
    [[nodiscard]] StopProgress& progress() { return progress_; }

    // Holds the process's stop-signal listener from now until the session goes (before what its
    // handler uses), and takes the stop signals after the first from it: each logs, at WARN,
    // what the stop still waits for and for how long at most, until stop_reporting_later_signals().
    // Called from the owner's thread.
    platform::ShutdownListener& take_listener(std::unique_ptr<platform::ShutdownListener> listener);
    // The listener held; none before take_listener().
    [[nodiscard]] const platform::ShutdownListener* listener() const { return listener_.get(); }
    void stop_reporting_later_signals();

    // Closes the parts in their order: the queue refuses new work, the watcher stops, the root
    // stop is requested and every thread is waited for until `deadline`, no longer; once they
    // have all ended, the connections close. A thread still running then is named in one ERROR
    // line; it stays held with all it borrows, and the caller ends the process without waiting
    // for it (platform::end_process_with_threads_running).
    SessionOutcome close(Clock::time_point deadline);

  private:
    void close_watcher_and_queue();

    std::string log_target_;
    std::function<Clock::time_point()> clock_;
    std::stop_source root_;
    // What the threads borrow: first what lasts to the end (the folder, whose descriptor every
    // connection goes through, and the own files), then the parts in the order the close takes
    // them (the queue, the watcher, the connections, and the threads, group_, last). They go in
    // the reverse order: the threads first, then what they used.
    db::DataFolder data_folder_;
    core::OwnFiles own_files_;
    core::TransferQueue queue_;
    std::unique_ptr<triggers::TriggerWatcher> watcher_;
    std::vector<db::Connection> connections_;
    JobRunsInFlight runs_;
    StopProgress progress_;
    // After what its handler uses (the log target, the progress): its thread ends first.
    std::unique_ptr<platform::ShutdownListener> listener_;
    std::optional<std::stop_callback<std::function<void()>>> fan_out_;
    platform::ThreadGroup group_;  // last: its parts go first
};

}  // namespace kestrin::headless
