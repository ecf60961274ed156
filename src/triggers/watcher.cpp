#include "triggers/watcher.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <system_error>
#include <unordered_set>
#include <variant>

#include "core/own_files.hpp"
#include "db/statement.hpp"
#include "platform/file_status.hpp"
#include "platform/file_writers.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "triggers/kept_firings.hpp"
#include "triggers/persistence.hpp"
#include "triggers/settling.hpp"
#include "triggers/template.hpp"
#include "triggers/watch_rules.hpp"
#include "triggers/watcher_shared.hpp"

namespace kestrin::triggers {
namespace fs = std::filesystem;
using platform::display_path;
using platform::FsEvent;
using platform::FsEventKind;
using platform::FsNotification;

namespace {

// Whether `path` lies at or below `folder`, by their texts: cheaper than by components, for the
// many paths a stop may leave (both come in the watcher's canonical form).
bool text_within(const std::string& path, const std::string& folder) {
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

constexpr std::string_view kTarget = log::target::kTriggerWatcher;

std::shared_ptr<spdlog::logger> logger() {
    return log::get(kTarget);
}

bool has_parent_reference(const fs::path& path) {
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

bool is_existing_folder(const fs::path& path) {
    const auto status = platform::file_status(path);
    return status && status->is_directory();
}

// A file reached through a link that leads out of the watched folder is not the
// folder's file. A path that no longer exists (the old name of a rename) is
// judged by its text alone.
bool resolves_within(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return true;
    return is_within(real, folder);
}

// Waits on the injected clock are handed to the channel as real time; this bounds them for a
// clock that stands still or jumps.
constexpr std::chrono::hours kLongestSettleWait{1};

// How many of the files a stop leaves unsent its warning names.
constexpr std::size_t kNamedUnsent = 5;

bool is_path_kind(const FsEvent& ev) {
    if (ev.folder) return false;
    return ev.kind == FsEventKind::created || ev.kind == FsEventKind::data_changed ||
           ev.kind == FsEventKind::name_changed;
}

}  // namespace

// Once stopped, only the events already queued are handled; none is waited for. Once
// abandoned, nothing more is handled.
void TriggerWatcher::Shared::process_events(platform::ChannelReceiver<FsNotification>& rx,
                                            const std::stop_token& stop) {
    while (true) {
        auto notification = next_notification(rx, stop);
        if (abandoned) {
            report_unsent(rx, std::move(notification));
            return;
        }
        // Before the event: a file whose window has passed by now fires even when the event is
        // about something else, and kept firings due for another try are stored.
        fire_settled();
        if (kept.due(clock())) store_kept();
        if (notification) {
            handle_notification(*notification);
        } else if (rx.closed() || stop.stop_requested()) {
            // Files still settling are dropped: nothing shows that their writers are done.
            report_never_stored();
            return;
        }
    }
}

// The next event, or nothing once the earliest settling file is due (or the channel closed).
std::optional<FsNotification> TriggerWatcher::Shared::next_notification(
    platform::ChannelReceiver<FsNotification>& rx, const std::stop_token& stop) {
    auto due = settling.next_due();
    if (const auto retry = kept.next_due(); retry && (!due || *retry < *due)) due = retry;
    if (!due) return rx.recv(stop);
    const auto wait = std::clamp<std::chrono::steady_clock::duration>(
        *due - clock(), std::chrono::steady_clock::duration::zero(), kLongestSettleWait);
    return rx.recv_until(std::chrono::steady_clock::now() + wait, stop);
}

void TriggerWatcher::Shared::handle_notification(const FsNotification& notification) {
    // Errors of the platform watcher (it logs them itself) are dropped.
    if (!notification) return;
    const FsEvent& ev = *notification;
    logger()->debug("Received file event: {}", ev.debug_string());
    if (ev.kind == FsEventKind::removed) {
        for (const auto& path : ev.paths) own_files.seen_removed(path);
    }
    if (!is_path_kind(ev)) return;
    for (const auto& path : ev.paths) {
        if (abandoned) return;
        // An archive the agent packs beside a source, or its temporary file.
        if (own_files.is_own(path)) {
            logger()->debug("Skipping the agent's own file: {}", display_path(path));
            continue;
        }
        try {
            process_path(path);
        } catch (const std::exception& e) {
            logger()->error("Failed to process file event for {}: {}", display_path(path), e.what());
        }
    }
}

void TriggerWatcher::Shared::process_path(const fs::path& path) {
    if (is_existing_folder(path)) return;
    const std::string shown = display_path(path);
    if (has_parent_reference(path)) {
        logger()->warn("Path traversal detected, skipping: {}", shown);
        return;
    }
    std::variant<ChosenTrigger, NoTrigger> choice;
    {
        // The choice is a copy: a trigger removed meanwhile still completes this path.
        std::shared_lock lock(map_mutex);
        choice = choose_trigger(triggers_by_folder, path);
    }
    if (const auto* none = std::get_if<NoTrigger>(&choice)) {
        if (*none == NoTrigger::no_name_match) logger()->debug("File does not match glob pattern: {}", shown);
        if (*none == NoTrigger::excluded) logger()->debug("File excluded by patterns: {}", shown);
        return;
    }
    const auto& [folder, trigger] = std::get<ChosenTrigger>(choice);
    if (!resolves_within(path, folder)) {
        logger()->warn("Path traversal detected, skipping: {}", shown);
        return;
    }

    // A window of 0 asks for every change at once; any other fires once the file is left alone.
    if (trigger.debounce_ms == 0) {
        // The old name of a rename, or a temporary file already renamed into place, is not a
        // file to send.
        if (!settle_stamp_of(path)) {
            logger()->debug("File removed before it settled: {}", shown);
            return;
        }
        fire(trigger, path);
        return;
    }
    note_change(trigger, path);
}

// Each change starts the file's window afresh, so a writer that closes the file after every
// write is waited for until it stops.
void TriggerWatcher::Shared::note_change(const Trigger& trigger, const fs::path& path) {
    if (settling.note(path, SettlingFile{trigger, settle_stamp_of(path), clock()})) {
        logger()->debug("Waiting for file to settle: {}", display_path(path));
    } else {
        logger()->debug("File debounced: {}", display_path(path));
    }
}

// Fires every file whose window has passed since its last change and that is done with, the
// earliest due first; the files not yet due are not looked at.
void TriggerWatcher::Shared::fire_settled() {
    const auto now = clock();
    while (!abandoned) {
        auto due = settling.take_due(now);
        if (!due) return;
        auto& [path, file] = *due;
        const Settled state = settle_state(path, file, now);
        if (state == Settled::not_yet) {
            settling.note(path, std::move(file));
            continue;
        }
        if (state == Settled::gone) continue;
        try {
            fire(file.trigger, path);
        } catch (const std::exception& e) {
            logger()->error("Failed to process file event for {}: {}", display_path(path), e.what());
        }
    }
}

// A file that changed after all, or that someone still holds open for writing, starts its
// window again. A path with nothing there (removed, or renamed away) does not fire.
TriggerWatcher::Shared::Settled TriggerWatcher::Shared::settle_state(
    const fs::path& path, SettlingFile& file, std::chrono::steady_clock::time_point now) {
    const auto current = settle_stamp_of(path);
    // Whatever event brought it, a path with nothing there when its window ends does not fire.
    if (!current) {
        logger()->debug("File removed before it settled: {}", display_path(path));
        return Settled::gone;
    }
    if (current == file.stamp && !platform::has_writer(path)) return Settled::yes;
    if (current == file.stamp) {
        logger()->debug("File still open for writing: {}", display_path(path));
    } else {
        logger()->debug("File still changing: {}", display_path(path));
    }
    file.stamp = current;
    file.last_change = now;
    return Settled::not_yet;
}

// Whether a file the stop leaves behind counts as not sent: still there, not the agent's own, in
// a folder that an enabled trigger watches. Its name is not tried against the patterns, so
// that a stop with a flood behind it stays short.
bool TriggerWatcher::Shared::would_send(const fs::path& path) {
    const auto status = platform::file_status(path);
    if (!status || status->is_directory() || own_files.is_own(path)) return false;
    std::shared_lock lock(map_mutex);
    return std::ranges::any_of(triggers_by_folder, [&](const auto& entry) {
        return text_within(path.native(), entry.first.native()) &&
               std::ranges::any_of(entry.second, [](const Trigger& t) { return t.enabled; });
    });
}

// What the stop leaves unsent: the files still settling and those of the events not yet
// handled, each once. They are sent when they change again, like a file that arrives while
// the agent is stopped.
void TriggerWatcher::Shared::report_unsent(platform::ChannelReceiver<FsNotification>& rx,
                                           std::optional<FsNotification> first) {
    std::vector<fs::path> unsent = settling.paths();
    std::unordered_set<std::string> seen;
    for (const auto& path : unsent) seen.insert(path.native());
    const auto consider = [&](const FsNotification& n) {
        if (!n || !is_path_kind(*n)) return;
        for (const auto& path : n->paths) {
            if (seen.insert(path.native()).second && would_send(path)) unsent.push_back(path);
        }
    };
    if (first) consider(*first);
    while (auto n = rx.try_recv()) consider(*n);
    report_never_stored();
    if (unsent.empty()) return;
    std::string named;
    for (std::size_t i = 0; i < std::min(unsent.size(), kNamedUnsent); ++i) {
        if (i) named += ", ";
        named += display_path(unsent[i]);
    }
    if (unsent.size() > kNamedUnsent) named += ", ...";
    logger()->warn(
        "File watcher stopped with {} changed files not sent (each is sent when it changes again): {}",
        unsent.size(), named);
}

void TriggerWatcher::Shared::fire(const Trigger& trigger, const fs::path& path) {
    const std::string shown = display_path(path);
    logger()->info("Firing trigger '{}' for file: {}", trigger.name, shown);
    std::string destination;
    {
        std::lock_guard lock(template_mutex);
        destination = template_engine.render(trigger.destination_template, path, trigger.name, trigger.id);
    }
    logger()->debug("Rendered destination: {}", destination);

    const auto fired_at = std::chrono::system_clock::now();
    TriggerFiring firing;
    firing.id = platform::Uuid::new_v4().to_string();
    firing.trigger_id = trigger.id;
    firing.file_path = shown;
    firing.destination_path = destination;
    firing.fired_at = platform::to_rfc3339(fired_at);
    // Behind kept firings, or while agent.db is busy, the row waits with the firing's job.
    std::optional<TriggerFiring> row;
    if (!kept.empty() || store_row(firing) == RowStore::later) row = std::move(firing);
    logger()->info("Trigger fired: file={}, destination={}", shown, destination);
    std::optional<jobs::Job> job;
    if (trigger.server_trigger_id) job = hand_on(trigger, path, destination, fired_at);
    if (job || row) store_job(KeptFiring{trigger, path, destination, std::move(job), std::move(row)});
}

std::expected<std::unique_ptr<TriggerWatcher>, std::string> TriggerWatcher::create(db::Connection conn,
                                                                                   std::string agent_name,
                                                                                   core::OwnFiles& own_files,
                                                                                   SteadyClock clock) {
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    std::unique_ptr<TriggerWatcher> watcher(new TriggerWatcher());
    watcher->shared_ =
        std::make_shared<Shared>(std::move(conn), std::move(agent_name), std::move(clock), own_files);

    auto [tx, rx] = platform::make_channel<FsNotification>();
    auto fs_watcher = platform::FsWatcher::create([tx](FsNotification n) {
        // forward_watch_event: the channel is unbounded, so this never blocks.
        if (auto sent = tx.send(std::move(n)); !sent) {
            logger()->error("Failed to send watcher event: {}", sent.error());
        }
    });
    if (!fs_watcher) return std::unexpected(fs_watcher.error());
    watcher->fs_watcher_ = std::move(*fs_watcher);
    watcher->sender_.emplace(std::move(tx));

    try {
        watcher->processor_ = platform::StoppableThread(
            // Held through a pointer, as a thread body must be copyable; the thread is its only holder.
            [shared = watcher->shared_, rx = std::make_shared<platform::ChannelReceiver<FsNotification>>(
                                            std::move(rx))](std::stop_token stop) {
                logger()->info("File watcher event processor started");
                try {
                    shared->process_events(*rx, stop);
                } catch (const std::exception& e) {
                    logger()->error("File watcher event processor failed: {}", e.what());
                }
            });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("Failed to start the file event processor: ") + e.what());
    }
    return watcher;
}

// The platform watcher is reached only under the map's lock: a synchronisation that lands during
// the stop finds it whole or finds none, whichever order the agent stops its parts in.
std::unique_ptr<platform::FsWatcher> TriggerWatcher::take_fs_watcher() {
    std::unique_lock lock(shared_->map_mutex);
    return std::move(fs_watcher_);
}

void TriggerWatcher::stop() {
    std::unique_ptr<platform::FsWatcher> fs_watcher = take_fs_watcher();
    if (!fs_watcher && !processor_.joinable()) return;
    logger()->info("Stopping file watcher");
    shared_->abandoned = true;
    processor_.request_stop();
    // No more events: the reader thread is joined, outside the lock.
    fs_watcher.reset();
    // The processor ends after the callback it may be in; what it leaves unsent is counted
    // before this returns, so nothing that comes later is taken for part of it.
    processor_.join();
}

std::size_t TriggerWatcher::queued_events() const {
    return sender_ ? sender_->queued() : 0;
}

TriggerWatcher::~TriggerWatcher() {
    // Dropping the platform watcher and our own sender closes the channel; the
    // stop then ends the thread after the events already queued, and the join
    // waits for a callback still running.
    take_fs_watcher().reset();
    sender_.reset();
    processor_.join();
}

std::expected<void, std::string> TriggerWatcher::add_triggers(std::vector<Trigger> triggers) {
    std::unique_lock lock(shared_->map_mutex);
    for (auto& trigger : triggers) {
        const fs::path dir(trigger.watch_dir);
        if (!dir.is_absolute()) {
            return std::unexpected(
                fmt::format("Watch directory must be absolute path: {}", trigger.watch_dir));
        }
        std::error_code ec;
        fs::path folder = fs::canonical(dir, ec);
        if (ec) {
            return std::unexpected(fmt::format("Failed to canonicalize watch directory {}: {}",
                                               trigger.watch_dir, ec.message()));
        }
        const std::string shown_folder = display_path(folder);

        shared_->triggers_by_folder[folder].push_back(trigger);
        // Registering an already watched folder is a no-op, so the clear-and-add
        // of every synchronisation never makes a change report twice.
        if (!fs_watcher_) {
            // Stopped: kept and stored, never watched again.
        } else if (auto watched = fs_watcher_->watch(folder); !watched) {
            logger()->warn("{}", watched.error());
        }
        {
            std::lock_guard conn_lock(shared_->conn_mutex);
            if (auto saved = persistence::save_trigger(shared_->conn.get(), trigger); !saved) {
                logger()->error("Failed to save trigger to database: {}", saved.error());
            }
        }
        logger()->info("Added trigger: {} watching {}", trigger.name, shown_folder);
    }
    return {};
}

void TriggerWatcher::clear_triggers() {
    {
        std::unique_lock lock(shared_->map_mutex);
        shared_->triggers_by_folder.clear();
    }
    logger()->info("Cleared all triggers");
}

void TriggerWatcher::set_job_callback(JobCallback callback) {
    auto cb = std::make_shared<const JobCallback>(std::move(callback));
    std::lock_guard lock(shared_->job_callback_mutex);
    shared_->job_callback = std::move(cb);
}

void TriggerWatcher::set_firing_callback(FiringCallback callback) {
    auto cb = std::make_shared<const FiringCallback>(std::move(callback));
    std::lock_guard lock(shared_->firing_callback_mutex);
    shared_->firing_callback = std::move(cb);
}

void TriggerWatcher::deliver(FsNotification notification) {
    if (auto sent = sender_->send(std::move(notification)); !sent) {
        logger()->error("Failed to send watcher event: {}", sent.error());
    }
}

}  // namespace kestrin::triggers
