/*
 * Reads and writes rows of agent.db's settings table for the page, opening the database afresh on
 * each call through open_app_db and handing any open failure back as the error. Plain keys go
 * straight through to the settings store. The telemetry preference lives under two fixed keys:
 * get_telemetry_status reports them with fallbacks, and set_telemetry_enabled writes them and logs
 * the change with any credentials taken out of the endpoint.
 */
#include "ui/settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "dashboard/transport.hpp"
#include "db/settings_store.hpp"
#include "kestrin/build_settings.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"
#include "ui/app_db.hpp"
#include "ui/command_log.hpp"

namespace kestrin::ui {
namespace {

// Read by get_telemetry_status and written by set_telemetry_enabled; the stored text is judged by
// db::setting_is_on and written by db::flag_text.
constexpr std::string_view kTelemetryEnabledKey = "telemetry_enabled";
constexpr std::string_view kTelemetryEndpointKey = "telemetry_endpoint";

}  // namespace

// The fallback get_telemetry_status reports while the endpoint key has no row.
std::string_view builtin_telemetry_endpoint() {
    return build::kDefaultTelemetryEndpoint;
}

std::expected<std::optional<std::string>, std::string> get_setting(const AppHandle& app,
                                                                   const std::string& key) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::read_setting(conn->get(), key);
}

std::expected<void, std::string> set_setting(const AppHandle& app, const std::string& key,
                                             const std::string& value) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return db::write_setting(conn->get(), key, value);
}

std::expected<TelemetryStatus, std::string> get_telemetry_status(const AppHandle& app) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    TelemetryStatus status;
    const auto enabled = db::read_setting(conn->get(), kTelemetryEnabledKey);
    // A missing row counts as off, as does a stored text that setting_is_on rejects.
    status.enabled = enabled && db::setting_is_on(*enabled);
    auto endpoint = db::read_setting(conn->get(), kTelemetryEndpointKey);
    // The stored endpoint wins whenever a row exists; only a missing row gives the built-in one.
    status.endpoint = endpoint ? std::move(*endpoint) : std::string(builtin_telemetry_endpoint());
    return status;
}

std::expected<void, std::string> set_telemetry_enabled(const AppHandle& app, bool enabled,
                                                       const std::optional<std::string>& endpoint) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The two writes are separate: a failed flag write returns before the endpoint is touched, and
    // a failed endpoint write returns with the new flag already stored.
    if (auto w = db::write_setting(conn->get(), kTelemetryEnabledKey, db::flag_text(enabled)); !w) return w;
    if (endpoint) {
        if (auto w = db::write_setting(conn->get(), kTelemetryEndpointKey, *endpoint); !w) return w;
    }
    // User info in an endpoint URL would be a password in the log.
    const auto shown = endpoint ? std::optional(dashboard::loggable_url(*endpoint)) : std::nullopt;
    // With no endpoint given, the log shows the absent value, not the endpoint already stored.
    commands_logger()->info("Telemetry {} with endpoint: {}", enabled ? "enabled" : "disabled",
                            platform::debug_optional(shown));
    return {};
}

}  // namespace kestrin::ui
