#include "ui/dashboard_settings.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "dashboard/client.hpp"
#include "headless/credentials.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "ui/command_log.hpp"
#include "ui/settings_store.hpp"

namespace kestrin::ui {
namespace {

namespace fs = std::filesystem;

// The whole file as UTF-8 text; nothing when it cannot be read as such.
std::optional<std::string> read_text_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string out = std::move(text).str();
    if (!platform::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// Registration on a thread of its own, the caller blocking until it has ended.
std::expected<dashboard::AgentCredentials, std::string> register_on_private_thread(
    dashboard::DashboardConfig config, const dashboard::ClientOptions& options) {
    std::expected<dashboard::AgentCredentials, std::string> outcome = std::unexpected(std::string());
    try {
        std::jthread worker([&] {
            try {
                outcome = dashboard::self_register_async(std::move(config), options);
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
    return KESTRIN_DESKTOP_DASHBOARD_URL;
}

fs::path agent_config_path(const AppHandle& app) {
    fs::path roaming = app.roaming_config_dir();
    if (roaming.empty()) roaming = ".";
    return roaming / "kestrin-agent" / "config.toml";
}

dashboard::AgentConfigFile load_agent_config_file(const AppHandle& app) {
    const dashboard::AgentConfigFile fallback{app.default_dashboard_url(), std::nullopt};
    const auto text = read_text_file(agent_config_path(app));
    if (!text) return fallback;
    auto parsed = dashboard::AgentConfigFile::from_toml(*text);
    return parsed ? std::move(*parsed) : fallback;
}

std::expected<std::string, std::string> agent_config_to_toml(const dashboard::AgentConfigFile& file) {
    std::string out;
    const std::pair<std::string_view, const std::optional<std::string>*> lines[] = {
        {"dashboard_url", &file.dashboard_url},
        {"api_key", &file.api_key},
    };
    for (const auto& [key, value] : lines) {
        if (!*value) continue;
        // A TOML string holds UTF-8 only.
        if (!platform::is_valid_utf8(**value))
            return std::unexpected(fmt::format("invalid UTF-8 in the value of `{}`", key));
        out += fmt::format("{} = {}\n", key, headless::toml_basic_string(**value));
    }
    return out;
}

std::expected<void, std::string> save_agent_config_file(const AppHandle& app,
                                                        const dashboard::AgentConfigFile& file) {
    auto text = agent_config_to_toml(file);
    if (!text) return std::unexpected(std::move(text.error()));
    return headless::write_config_toml(agent_config_path(app).parent_path(), *text);
}

std::expected<dashboard::DashboardConfig, std::string> load_dashboard_config(const AppHandle& app) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto file = load_agent_config_file(app);

    dashboard::DashboardConfig config;
    if (auto url = read_setting(conn->get(), "dashboard_url")) {
        config.url = std::move(*url);
    } else {
        config.url = file.dashboard_url ? std::move(*file.dashboard_url) : app.default_dashboard_url();
    }
    auto key = read_setting(conn->get(), "dashboard_api_key");
    config.api_key = key ? std::move(key) : std::move(file.api_key);
    const auto enabled = read_setting(conn->get(), "dashboard_enabled");
    config.enabled = enabled ? setting_is_on(*enabled) : true;
    return config;
}

std::expected<void, std::string> ensure_self_registered(const AppHandle& app) {
    return ensure_self_registered(app, dashboard::ClientOptions{});
}

std::expected<void, std::string> ensure_self_registered(const AppHandle& app,
                                                        const dashboard::ClientOptions& options) {
    // Only the file decides whether this start registers; an empty key counts as one.
    const auto file = load_agent_config_file(app);
    if (file.api_key) return {};
    auto config = load_dashboard_config(app);
    if (!config) return std::unexpected(std::move(config.error()));
    if (!config->enabled) return {};

    commands_logger()->info("No API key found, performing self-registration...");
    auto credentials = register_on_private_thread(std::move(*config), options);
    if (!credentials) return std::unexpected(std::move(credentials.error()));

    if (auto saved = save_agent_config_file(app, {file.dashboard_url, credentials->api_key}); !saved)
        commands_logger()->warn("Failed to save API key to config: {}", saved.error());

    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto w = write_setting(conn->get(), "dashboard_api_key", credentials->api_key); !w) return w;
    commands_logger()->info("Self-registration successful: agent_id={}", credentials->agent_id);
    return {};
}

}  // namespace kestrin::ui
