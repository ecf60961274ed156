/*
 * Serves the page's dashboard commands from agent.db's settings table. Each call opens the
 * database afresh. Registration loads the merged configuration, asks the dashboard client to
 * register, and only then opens the database to store the key it got back.
 */
#include "ui/dashboard_commands.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "dashboard/client.hpp"
#include "db/settings_store.hpp"
#include "platform/log.hpp"
#include "ui/app_db.hpp"
#include "ui/command_log.hpp"
#include "ui/dashboard_settings.hpp"

namespace kestrin::ui {

std::expected<DashboardStatus, std::string> get_dashboard_status(const AppHandle& app) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    DashboardStatus status;
    auto url = db::read_setting(conn->get(), kDashboardUrlKey);
    // With no stored URL the status shows the local address, not the fallback
    // load_dashboard_config would pick.
    status.url = url ? std::move(*url) : std::string(kLocalDashboardUrl);
    const auto key = db::read_setting(conn->get(), kDashboardApiKeyKey);
    // A stored but empty key counts as no key.
    status.has_api_key = key && !key->empty();
    const auto enabled = db::read_setting(conn->get(), kDashboardEnabledKey);
    // A missing enabled row reads as off here, while load_dashboard_config takes it as on. So the
    // status can show disabled while registration still goes ahead.
    status.enabled = enabled && db::setting_is_on(*enabled);
    // Registered means a non-empty key and an enabled connection together.
    status.is_registered = status.has_api_key && status.enabled;
    return status;
}

std::expected<void, std::string> set_dashboard_config(const AppHandle& app,
                                                      const std::optional<std::string>& url,
                                                      const std::optional<std::string>& api_key,
                                                      const std::optional<bool>& enabled) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (url) {
        // A failed write returns at once, and the values after it in the call are not written.
        if (auto w = db::write_setting(conn->get(), kDashboardUrlKey, *url); !w) return w;
    }
    if (api_key) {
        if (auto w = db::write_setting(conn->get(), kDashboardApiKeyKey, *api_key); !w) return w;
    }
    if (enabled) {
        if (auto w = db::write_setting(conn->get(), kDashboardEnabledKey, db::flag_text(*enabled)); !w)
            return w;
    }
    commands_logger()->info("Dashboard configuration updated");
    return {};
}

std::expected<RegistrationResult, std::string> register_with_dashboard(const AppHandle& app,
                                                                       std::stop_token stop) {
    // Default transport options.
    return register_with_dashboard(app, dashboard::ClientOptions{}, std::move(stop));
}

std::expected<RegistrationResult, std::string> register_with_dashboard(
    const AppHandle& app, const dashboard::ClientOptions& options, std::stop_token stop) {
    auto config = load_dashboard_config(app);
    if (!config) return std::unexpected(std::move(config.error()));
    // A disabled connection is refused before any client is made or request sent.
    if (!config->enabled) return std::unexpected(std::string("Dashboard connection is not enabled"));
    auto client = dashboard::DashboardClient::create(std::move(*config), options);
    if (!client) return std::unexpected(std::move(client.error()));
    // The stop token goes to the request, so a stop ends it there.
    auto credentials = client->register_agent(std::move(stop));
    if (!credentials) {
        commands_logger()->error("Dashboard registration failed: {}", credentials.error());
        return std::unexpected(std::move(credentials.error()));
    }

    // A key that cannot be stored is not handed out either.
    auto conn = open_app_db(app);
    // The connection is not held across the network request; it is opened only once the key has
    // arrived, and a failed open returns that error instead of the key.
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto w = db::write_setting(conn->get(), kDashboardApiKeyKey, credentials->api_key); !w)
        return std::unexpected(std::move(w.error()));
    commands_logger()->info("Agent registered with dashboard: agent_id={}", credentials->agent_id);
    // The agent id comes from the dashboard's answer.
    return RegistrationResult{credentials->agent_id, true};
}

}  // namespace kestrin::ui
