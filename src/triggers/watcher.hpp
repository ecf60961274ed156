#pragma once
// The headless agent's folder watcher: keeps the active triggers by the folder
// each one watches, and on a thread of its own turns every file that lands in
// such a folder into a firing of the deepest enabled trigger, once the file has
// passed the trigger's name pattern and exclusions and its writer is done with it:
// closed, and left unchanged and unopened for writing for the trigger's debounce
// window, counted from its last change (a window of 0 fires at every close). A firing whose job
// agent.db cannot take now (another writer holds it) is kept and stored again, in firing order,
// after a growing wait, until the agent stops; its report goes out once the job is stored.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/own_files.hpp"
#include "db/handles.hpp"
#include "platform/channel.hpp"
#include "platform/fs_watcher.hpp"
#include "platform/stoppable_thread.hpp"
#include "triggers/callbacks.hpp"
#include "triggers/trigger.hpp"

namespace kestrin::triggers {

// The monotonic clock of the debounce window (tests give their own, and wake the
// processing thread with a file event after moving it).
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class TriggerWatcher {
  public:
    // Takes over the connection to agent.db; `agent_name` fills the
    // {{agent.name}} placeholder. `own_files` is the agent's register of the files it writes
    // itself, which never fire a trigger; it is borrowed, and its owner keeps it until the
    // watcher has gone. Fails with the platform watcher's error.
    [[nodiscard]] static std::expected<std::unique_ptr<TriggerWatcher>, std::string> create(
        db::Connection conn, std::string agent_name, core::OwnFiles& own_files, SteadyClock clock = {});

    // Stops the platform watcher, lets the processing thread handle the events
    // already queued (none after stop()), then stops and joins it: no callback runs once this
    // returns. The watcher is never dropped from one of its own callbacks (its thread
    // cannot join itself).
    ~TriggerWatcher();
    TriggerWatcher(const TriggerWatcher&) = delete;
    TriggerWatcher& operator=(const TriggerWatcher&) = delete;

    // Adds the triggers in order, watching and storing each. Stops at the first
    // one whose folder is not absolute ("Watch directory must be absolute path: {}")
    // or cannot be resolved ("Failed to canonicalize watch directory {}: {}");
    // the ones before it stay added.
    [[nodiscard]] std::expected<void, std::string> add_triggers(std::vector<Trigger> triggers);

    // The agent stops: processing ends at once. Events not yet processed and files still
    // settling do not fire; one WARN line says how many files were left unsent and names the
    // first few (they are sent when they change again). Files that fired but whose jobs agent.db
    // never took (it stayed busy) are named, every one, in one ERROR line. Returns once a callback still
    // running has returned; none runs after. No folder is watched afterwards. Called once or more, never from
    // one of the watcher's own callbacks.
    void stop();

    // Forgets every trigger (agent.db, files waiting to settle and template counters stay).
    void clear_triggers();

    void set_job_callback(JobCallback callback);
    void set_firing_callback(FiringCallback callback);

    // Hands a notification to the processing thread as if the platform watcher
    // had reported it (tests use it for events the kernel never produces).
    void deliver(platform::FsNotification notification);
    // Events waiting for the processing thread (diagnostics and tests).
    [[nodiscard]] std::size_t queued_events() const;

    struct Shared;

  private:
    TriggerWatcher() = default;
    // Lets go of the platform watcher under the map's lock (add_triggers uses it under that lock).
    [[nodiscard]] std::unique_ptr<platform::FsWatcher> take_fs_watcher();

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<platform::FsWatcher> fs_watcher_;  // reached under shared_->map_mutex
    std::optional<platform::ChannelSender<platform::FsNotification>> sender_;  // for deliver()
    platform::StoppableThread processor_;
};

}  // namespace kestrin::triggers
