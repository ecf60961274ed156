#pragma once
// What the folder watcher's threads share: the trigger map, the files waiting to settle, the
// firings kept for a busy database, the connection and the callbacks. Private to the watcher's
// own sources.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/own_files.hpp"
#include "db/handles.hpp"
#include "platform/channel.hpp"
#include "platform/fs_watcher.hpp"
#include "triggers/kept_firings.hpp"
#include "triggers/settling.hpp"
#include "triggers/template.hpp"
#include "triggers/watch_rules.hpp"
#include "triggers/watcher.hpp"

namespace kestrin::triggers {

struct TriggerWatcher::Shared {
    Shared(db::Connection c, std::string agent_name, SteadyClock clk, core::OwnFiles& own)
        : template_engine(std::move(agent_name)), conn(std::move(c)), clock(std::move(clk)), own_files(own) {}

    std::shared_mutex map_mutex;
    TriggersByFolder triggers_by_folder;

    std::mutex template_mutex;
    TemplateEngine template_engine;

    // Files seen changing whose trigger waits for them to settle; the processing thread's own.
    SettlingFiles settling;
    // Fired files whose job agent.db has not taken yet; the processing thread's own.
    KeptFirings kept;
    // Set by stop(): nothing more is processed, and what is left is only counted.
    std::atomic<bool> abandoned{false};

    std::mutex conn_mutex;
    db::Connection conn;

    std::mutex job_callback_mutex;
    std::shared_ptr<const JobCallback> job_callback;
    std::mutex firing_callback_mutex;
    std::shared_ptr<const FiringCallback> firing_callback;

    SteadyClock clock;
    core::OwnFiles& own_files;  // borrowed: its owner outlives the watcher

    void process_events(platform::ChannelReceiver<platform::FsNotification>& rx, const std::stop_token& stop);
    std::optional<platform::FsNotification> next_notification(
        platform::ChannelReceiver<platform::FsNotification>& rx, const std::stop_token& stop);
    void handle_notification(const platform::FsNotification& notification);
    void process_path(const std::filesystem::path& path);
    void note_change(const Trigger& trigger, const std::filesystem::path& path);
    void fire_settled();
    enum class Settled { not_yet, gone, yes };
    Settled settle_state(const std::filesystem::path& path, SettlingFile& file,
                         std::chrono::steady_clock::time_point now);
    void report_unsent(platform::ChannelReceiver<platform::FsNotification>& rx,
                       std::optional<platform::FsNotification> first);
    bool would_send(const std::filesystem::path& path);
    void fire(const Trigger& trigger, const std::filesystem::path& path);
    std::optional<jobs::Job> hand_on(const Trigger& trigger, const std::filesystem::path& path,
                                     const std::string& destination,
                                     std::chrono::system_clock::time_point fired_at);
    enum class RowStore { stored, later };
    RowStore store_row(const TriggerFiring& row);
    void store_job(KeptFiring firing);
    void store_kept();
    void report(const Trigger& trigger, const std::filesystem::path& path, const std::string& destination,
                std::string_view status);
    [[nodiscard]] std::shared_ptr<const JobCallback> job_callback_now();
    void report_never_stored();
};

}  // namespace kestrin::triggers
