#pragma once
// config.toml as the desktop program reads and writes it, the dashboard configuration built
// from the settings table, that file and the built-in URL, and the start-up self-registration.
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "dashboard/agent_config_file.hpp"
#include "dashboard/config.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui {

// The settings table's rows of the dashboard connection.
inline constexpr std::string_view kDashboardUrlKey = "dashboard_url";
inline constexpr std::string_view kDashboardApiKeyKey = "dashboard_api_key";
inline constexpr std::string_view kDashboardEnabledKey = "dashboard_enabled";

// The built-in dashboard server URL (a build setting), what the shell's AppHandle reports.
[[nodiscard]] std::string_view builtin_dashboard_url();

// `kestrin-agent/config.toml` in the handle's roaming config folder. Creates nothing.
[[nodiscard]] std::filesystem::path agent_config_path(const AppHandle& app);

// The file's two keys; the default (the handle's built-in URL, no key) when the file is
// missing, unreadable, not UTF-8 or not valid TOML. Never fails and logs nothing.
[[nodiscard]] dashboard::AgentConfigFile load_agent_config_file(const AppHandle& app);

// Removes the temporary files that a write of config.toml killed half-way left beside it.
void remove_abandoned_config_writes(const AppHandle& app);

// One line per present key, `dashboard_url` first, values as TOML strings.
[[nodiscard]] std::expected<std::string, std::string> agent_config_to_toml(
    const dashboard::AgentConfigFile& file);

// Replaces the whole file with `file`'s keys (temporary file and rename, 0600 in a 0700
// folder). The error is the operating system's or the TOML writer's message.
[[nodiscard]] std::expected<void, std::string> save_agent_config_file(const AppHandle& app,
                                                                      const dashboard::AgentConfigFile& file);

// url: settings row, else the file's, else the built-in one; api_key: settings row, else
// the file's; enabled: the settings row's flag, true without a row.
[[nodiscard]] std::expected<dashboard::DashboardConfig, std::string> load_dashboard_config(
    const AppHandle& app);

// Registers once when config.toml holds no `api_key` and the dashboard is enabled, then
// saves the received key to config.toml and to the settings table. Blocks until done.
[[nodiscard]] std::expected<void, std::string> ensure_self_registered(const AppHandle& app);
// A stop request cuts the registration short (it then fails).
[[nodiscard]] std::expected<void, std::string> ensure_self_registered(const AppHandle& app,
                                                                      const dashboard::ClientOptions& options,
                                                                      std::stop_token stop = {});

}  // namespace kestrin::ui
