#pragma once
// The page's view of the dashboard connection: the stored settings, storing them, and an
// immediate registration whose received key is kept in the settings table.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "dashboard/config.hpp"
#include "ui/ipc.hpp"
#include "ui/records.hpp"

namespace kestrin::ui {

// The URL `get_dashboard_status` reports while no `dashboard_url` row is stored.
inline constexpr std::string_view kLocalDashboardUrl = "http://localhost:3001";

// The settings table only: neither config.toml nor the built-in URL enters it.
[[nodiscard]] std::expected<DashboardStatus, std::string> get_dashboard_status(const AppHandle& app);
// Writes each given value in turn (url, apiKey, enabled); the first failed write ends the call.
[[nodiscard]] std::expected<void, std::string> set_dashboard_config(const AppHandle& app,
                                                                    const std::optional<std::string>& url,
                                                                    const std::optional<std::string>& api_key,
                                                                    const std::optional<bool>& enabled);
// Registers with the configuration of load_dashboard_config and stores the received key as
// `dashboard_api_key`. config.toml is not written. `stop` is the call's own: a stop request
// ends the request and its retry waits at once, and nothing is stored.
[[nodiscard]] std::expected<RegistrationResult, std::string> register_with_dashboard(const AppHandle& app,
                                                                                     std::stop_token stop);
// The same with the client's transport options (time-out, CA file, retry waits).
[[nodiscard]] std::expected<RegistrationResult, std::string> register_with_dashboard(
    const AppHandle& app, const dashboard::ClientOptions& options, std::stop_token stop);

}  // namespace kestrin::ui
