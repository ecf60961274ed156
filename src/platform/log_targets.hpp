/*
 * Gives each part of the agent the logger name it logs under, as views of string literals that
 * log::get takes as its target.
 */
#pragma once
// The log targets, one name each, so that a line's target is written in one place and
// SPDLOG_LEVEL settings keep matching what the code logs under.
#include <string_view>

namespace kestrin::log::target {

// inline constexpr keeps a single definition however many files include this, and each view points
// at a literal, so it never dangles. Every other name here begins with this one followed by "::".
inline constexpr std::string_view kAgent = "kestrin_agent";
inline constexpr std::string_view kHeadless = "kestrin_agent::headless";
inline constexpr std::string_view kDesktop = "kestrin_agent::desktop";
inline constexpr std::string_view kUiCommands = "kestrin_agent::ui::commands";
inline constexpr std::string_view kUiEvents = "kestrin_agent::ui::events";
inline constexpr std::string_view kUiTray = "kestrin_agent::ui::tray";
inline constexpr std::string_view kCronScheduler = "kestrin_agent::jobs::cron_scheduler";
inline constexpr std::string_view kExecutor = "kestrin_agent::jobs::executor";
inline constexpr std::string_view kFsWatcher = "kestrin_agent::platform::fs_watcher";
inline constexpr std::string_view kDb = "kestrin_agent::db";
// One step below kDb, so migration lines carry a target of their own and SPDLOG_LEVEL can set them
// apart from other database lines.
inline constexpr std::string_view kMigrations = "kestrin_agent::db::migrations";
inline constexpr std::string_view kDashboardClient = "kestrin_agent::dashboard::client";
inline constexpr std::string_view kQueue = "kestrin_agent::core::queue";
// The protocol targets share the prefix "core::protocols" and differ only in the last part.
inline constexpr std::string_view kFtp = "kestrin_agent::core::protocols::ftp";
inline constexpr std::string_view kSftp = "kestrin_agent::core::protocols::sftp";
inline constexpr std::string_view kExclusions = "kestrin_agent::core::exclusions";
inline constexpr std::string_view kTriggerPersistence = "kestrin_agent::triggers::persistence";
inline constexpr std::string_view kTriggerWatcher = "kestrin_agent::triggers::watcher";

}  // namespace kestrin::log::target
