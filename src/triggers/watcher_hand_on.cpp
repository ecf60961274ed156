// How a firing is handed on: its row and its one-shot job stored in agent.db (kept and stored
// again while another writer holds the database), and its report to the dashboard.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_status.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "triggers/persistence.hpp"
#include "triggers/watcher_shared.hpp"

namespace kestrin::triggers {
namespace fs = std::filesystem;
using platform::display_path;

namespace {

std::shared_ptr<spdlog::logger> hand_on_log() {
    return log::get(log::target::kTriggerWatcher);
}

std::uint64_t fired_file_size(const fs::path& path) {
    const auto status = platform::file_status(path);
    if (!status || !status->is_regular()) return 0;
    return status->size;
}

// A cron expression that matches only the given second (UTC): the scheduler runs
// the job at its next pass and finds no later time.
std::string one_shot_schedule(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(at - day)};
    return fmt::format("{} {} {} {} {} * {}", hms.seconds().count(), hms.minutes().count(),
                       hms.hours().count(), static_cast<unsigned>(ymd.day()),
                       static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
}

}  // namespace

// A row the database cannot take now (another writer holds it past the busy time-out) is kept;
// one it refuses for good is logged and dropped.
TriggerWatcher::Shared::RowStore TriggerWatcher::Shared::store_row(const TriggerFiring& row) {
    std::lock_guard lock(conn_mutex);
    auto saved = persistence::insert_trigger_firing(conn.get(), row);
    if (saved) return RowStore::stored;
    const int code = sqlite3_errcode(conn.get()) & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return RowStore::later;
    hand_on_log()->warn("Failed to save trigger firing: {}", saved.error());
    return RowStore::stored;
}

// The job of a firing of a trigger the dashboard knows, or nothing: the firing is then reported
// (or not handed on) here.
std::optional<jobs::Job> TriggerWatcher::Shared::hand_on(const Trigger& trigger, const fs::path& path,
                                                         const std::string& destination,
                                                         std::chrono::system_clock::time_point fired_at) {
    const std::string shown = display_path(path);
    if (destination.empty() || destination.find('\0') != std::string::npos) {
        hand_on_log()->warn("Rendered destination is empty or holds a NUL, not handing on the firing for: {}",
                            shown);
        return std::nullopt;
    }
    if (destination.size() > platform::kMaxPathBytes) {
        hand_on_log()->warn("Rendered destination is longer than {} bytes, not handing on the firing for: {}",
                            platform::kMaxPathBytes, shown);
        return std::nullopt;
    }
    if (!job_callback_now()) {
        report(trigger, path, destination, "fired");
        return std::nullopt;
    }
    if (!platform::is_valid_utf8(path.native())) {
        // The job's source is text: a lossy name would not name this file.
        hand_on_log()->warn("Failed to create job for trigger '{}': {}", trigger.name,
                            "the file's path is not valid UTF-8");
        report(trigger, path, destination, "failed");
        return std::nullopt;
    }
    jobs::Job job;
    job.id = platform::Uuid::new_v4().to_string();
    job.name = fmt::format("{}: {}", trigger.name, display_path(path.filename()));
    job.schedule = one_shot_schedule(fired_at);
    job.source = shown;
    job.destination = destination;
    job.protocol = trigger.protocol;
    job.enabled = true;
    job.created_at = platform::to_rfc3339(fired_at);
    job.host = trigger.host;
    job.port = trigger.port;
    job.username = trigger.username;
    job.private_key_path = trigger.private_key_path;
    return job;
}

std::shared_ptr<const JobCallback> TriggerWatcher::Shared::job_callback_now() {
    std::lock_guard lock(job_callback_mutex);
    return job_callback;
}

// A firing whose row or job agent.db cannot take now is kept, and so is every firing after it
// until the kept ones are stored: they keep their order, and none waits out the busy time-out
// again.
void TriggerWatcher::Shared::store_job(KeptFiring firing) {
    if (!kept.empty()) {
        hand_on_log()->debug("Firing kept until agent.db takes it: {}", display_path(firing.path));
        kept.keep(std::move(firing), clock());
        return;
    }
    if (firing.row) {
        hand_on_log()->warn("Firing of trigger '{}' not stored yet, kept to store again: database is locked",
                            firing.trigger.name);
        kept.keep(std::move(firing), clock());
        return;
    }
    const auto job_cb = job_callback_now();
    auto created = job_cb ? (*job_cb)(*firing.job) : std::expected<void, JobStoreFailure>{};
    if (created) {
        report(firing.trigger, firing.path, firing.destination, "fired");
        return;
    }
    if (created.error().later) {
        hand_on_log()->warn("Job for trigger '{}' not stored yet, kept to store again: {}",
                            firing.trigger.name, created.error().text);
        kept.keep(std::move(firing), clock());
        return;
    }
    hand_on_log()->warn("Failed to create job for trigger '{}': {}", firing.trigger.name,
                        created.error().text);
    report(firing.trigger, firing.path, firing.destination, "failed");
}

// Stores the kept firings in order while agent.db takes them; the first it does not take waits a
// longer while. A stop ends the tries between two firings.
void TriggerWatcher::Shared::store_kept() {
    const auto job_cb = job_callback_now();
    std::size_t stored = 0;
    while (!kept.empty() && !abandoned) {
        KeptFiring& firing = kept.front();
        if (firing.row && store_row(*firing.row) == RowStore::later) {
            hand_on_log()->debug("Kept firings still not stored ({} waiting): database is locked",
                                 kept.size());
            kept.try_later(clock());
            break;
        }
        firing.row.reset();
        if (firing.job && job_cb) {
            auto created = (*job_cb)(*firing.job);
            if (!created && created.error().later) {
                hand_on_log()->debug("Kept firings still not stored ({} waiting): {}", kept.size(),
                                     created.error().text);
                kept.try_later(clock());
                break;
            }
            if (created) {
                report(firing.trigger, firing.path, firing.destination, "fired");
            } else {
                hand_on_log()->warn("Failed to create job for trigger '{}': {}", firing.trigger.name,
                                    created.error().text);
                report(firing.trigger, firing.path, firing.destination, "failed");
            }
        }
        ++stored;
        kept.pop_front();
    }
    if (stored > 0) hand_on_log()->info("Stored {} kept firings ({} still waiting)", stored, kept.size());
}

void TriggerWatcher::Shared::report(const Trigger& trigger, const fs::path& path,
                                    const std::string& destination, std::string_view status) {
    std::shared_ptr<const FiringCallback> firing_cb;
    {
        std::lock_guard lock(firing_callback_mutex);
        firing_cb = firing_callback;
    }
    if (!firing_cb || !trigger.server_trigger_id) return;
    auto reported = (*firing_cb)(*trigger.server_trigger_id, trigger.name, display_path(path),
                                 fired_file_size(path), destination, status);
    if (!reported) hand_on_log()->warn("Failed to report trigger firing: {}", reported.error());
}

// At the stop: the files that fired and whose jobs agent.db never took are not sent; one line
// names every one of them.
void TriggerWatcher::Shared::report_never_stored() {
    if (kept.empty()) return;
    std::string named;
    for (const auto& path : kept.paths()) {
        if (!named.empty()) named += ", ";
        named += display_path(path);
    }
    hand_on_log()->error(
        "File watcher stopped with {} fired files whose jobs were never stored in agent.db (they are not "
        "sent): {}",
        kept.size(), named);
    kept = KeptFirings{};
}

}  // namespace kestrin::triggers
