/*
 * Builds the dashboard configuration from config.toml and agent.db's settings, and writes
 * config.toml back. A file that cannot be used falls back to the handle's default URL with no key.
 * Before an unreadable file is overwritten, its bytes are kept beside it. Settings rows take
 * precedence over the file field by field. Self-registration looks only at the file's key to
 * decide whether to register, then stores the new key in both the file and the settings table.
 */
#include "ui/dashboard_settings.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

#include "dashboard/client.hpp"
#include "dashboard/config_toml.hpp"
#include "db/settings_store.hpp"
#include "kestrin/build_settings.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "ui/app_db.hpp"
#include "ui/command_log.hpp"

namespace kestrin::ui {
namespace {

namespace fs = std::filesystem;

// The file as read, with a WARN naming it and the reader's error when it cannot be used.
dashboard::ConfigFileRead read_config(const AppHandle& app) {
    const fs::path path = agent_config_path(app);
    auto read = dashboard::read_agent_config(path);
    // Only the unreadable state is warned about; other states that are not a successful read pass
    // silently.
    if (read.state == dashboard::ConfigFileRead::State::unreadable) {
        commands_logger()->warn("Ignoring unreadable config file {}: {}",
                                platform::to_utf8_lossy(path.native()), read.error);
    }
    return read;
}

dashboard::AgentConfigFile with_fallback(const AppHandle& app, dashboard::ConfigFileRead read) {
    if (read.state == dashboard::ConfigFileRead::State::read) return std::move(read.file);
    // Any state but read gives the handle's default URL and no key.
    return {app.default_dashboard_url(), std::nullopt};
}

// An unreadable file is kept beside the new one before it is replaced, so that a typo never
// costs the user the keys it held.
std::expected<void, std::string> replace_config_file(const AppHandle& app,
                                                     const dashboard::ConfigFileRead& before,
                                                     const dashboard::AgentConfigFile& file) {
    auto text = dashboard::agent_config_to_toml(file);
    if (!text) return std::unexpected(std::move(text.error()));
    const fs::path path = agent_config_path(app);
    // When the earlier read kept the file's bytes, they are copied aside first; if that copy
    // fails, the file is not replaced.
    if (before.bytes) {
        auto kept = dashboard::keep_unreadable_copy(path, *before.bytes);
        if (!kept) return std::unexpected(std::move(kept.error()));
        commands_logger()->warn("Kept the unreadable config file as {}",
                                platform::to_utf8_lossy(kept->native()));
    }
    return dashboard::write_config_toml(path, *text);
}

// The dashboard configuration from agent.db and the file: the file as `known` when it has just
// been read, else read afresh after the database is open.
std::expected<dashboard::DashboardConfig, std::string> load_dashboard_config_with(
    const AppHandle& app, std::optional<dashboard::AgentConfigFile> known) {
    // The database is opened first, so a failure there returns before the file is read.
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    dashboard::AgentConfigFile file = known ? std::move(*known) : load_agent_config_file(app);

    dashboard::DashboardConfig config;
    // URL precedence is settings row, then file, then the handle's default. With no row and a file
    // URL, the file's URL is used; with neither, the default is used.
    if (auto url = db::read_setting(conn->get(), kDashboardUrlKey)) {
        config.url = std::move(*url);
    } else {
        config.url = file.dashboard_url ? std::move(*file.dashboard_url) : app.default_dashboard_url();
    }
    auto key = db::read_setting(conn->get(), kDashboardApiKeyKey);
    // A stored key row wins over the file's key even when it is empty.
    config.api_key = key ? std::move(key) : std::move(file.api_key);
    const auto enabled = db::read_setting(conn->get(), kDashboardEnabledKey);
    // No enabled row means enabled.
    config.enabled = enabled ? db::setting_is_on(*enabled) : true;
    return config;
}

// Registration on a thread of its own, the caller blocking until it has ended.
std::expected<dashboard::AgentCredentials, std::string> register_on_worker_and_wait(
    dashboard::DashboardConfig config, const dashboard::ClientOptions& options, std::stop_token stop) {
    // Starts as an error with empty text, and the worker overwrites it.
    std::expected<dashboard::AgentCredentials, std::string> outcome = std::unexpected(std::string());
    try {
        // The lambda captures by reference; the thread is joined before outcome is returned, so
        // every captured variable outlives it.
        std::jthread worker([&] {
            try {
                // Exceptions become error text inside the thread, because one escaping a thread
                // function would end the program.
                outcome = dashboard::create_client_and_register(std::move(config), options, stop);
            } catch (const std::exception& e) {
                outcome = std::unexpected(std::string(e.what()));
            }
        });
        worker.join();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("Failed to create runtime: {}", e.what()));
    }
    return outcome;
}

}  // namespace

std::string_view builtin_dashboard_url() {
    return build::kDesktopDashboardUrl;
}

fs::path agent_config_path(const AppHandle& app) {
    return dashboard::config_toml_path(app.roaming_config_dir());
}

dashboard::AgentConfigFile load_agent_config_file(const AppHandle& app) {
    return with_fallback(app, read_config(app));
}

void remove_abandoned_config_writes(const AppHandle& app) {
    dashboard::remove_abandoned_config_writes(agent_config_path(app), log::target::kUiCommands);
}

std::expected<std::string, std::string> agent_config_to_toml(const dashboard::AgentConfigFile& file) {
    return dashboard::agent_config_to_toml(file);
}

std::expected<void, std::string> save_agent_config_file(const AppHandle& app,
                                                        const dashboard::AgentConfigFile& file) {
    // The file is read afresh, so an unreadable one is kept as a copy before it is overwritten.
    return replace_config_file(app, read_config(app), file);
}

std::expected<dashboard::DashboardConfig, std::string> load_dashboard_config(const AppHandle& app) {
    return load_dashboard_config_with(app, std::nullopt);
}

std::expected<void, std::string> ensure_self_registered(const AppHandle& app) {
    return ensure_self_registered(app, dashboard::ClientOptions{});
}

std::expected<void, std::string> ensure_self_registered(const AppHandle& app,
                                                        const dashboard::ClientOptions& options,
                                                        std::stop_token stop) {
    // Only the file decides whether this start registers; an empty key counts as one.
    const auto read = read_config(app);
    const auto file = with_fallback(app, read);
    // A key present in the file, even an empty one, means no registration is done.
    if (file.api_key) return {};
    // The file just read is passed in so it is not read twice, but settings rows still override
    // it.
    auto config = load_dashboard_config_with(app, file);
    if (!config) return std::unexpected(std::move(config.error()));
    // A disabled connection is a success with nothing done.
    if (!config->enabled) return {};

    commands_logger()->info("No API key found, performing self-registration...");
    auto credentials = register_on_worker_and_wait(std::move(*config), options, stop);
    if (!credentials) return std::unexpected(std::move(credentials.error()));

    // The file keeps its own URL. A missing file is written with the handle's default URL and the
    // new key. Failing to save only warns, and the key is still stored in the database below.
    if (auto saved = replace_config_file(app, read, {file.dashboard_url, credentials->api_key}); !saved)
        commands_logger()->warn("Failed to save API key to config: {}", saved.error());

    // The database is opened again after the file write, since no connection is kept across
    // registration.
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto w = db::write_setting(conn->get(), kDashboardApiKeyKey, credentials->api_key); !w) return w;
    commands_logger()->info("Self-registration successful: agent_id={}", credentials->agent_id);
    return {};
}

}  // namespace kestrin::ui
