#pragma once
// The page's access to the settings table of agent.db: any key, and the telemetry preference.
// The preference is only stored and reported; nothing is ever sent to the endpoint.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ui/ipc.hpp"
#include "ui/records.hpp"

namespace kestrin::ui {

// The endpoint reported while no `telemetry_endpoint` row is stored (a build setting).
[[nodiscard]] std::string_view builtin_telemetry_endpoint();

// The stored value of `key`, or nothing when the key has no row (or cannot be read).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> get_setting(const AppHandle& app,
                                                                                 const std::string& key);
// Stores `value` under `key`, replacing an existing row. The error is the database's message.
[[nodiscard]] std::expected<void, std::string> set_setting(const AppHandle& app, const std::string& key,
                                                           const std::string& value);
[[nodiscard]] std::expected<TelemetryStatus, std::string> get_telemetry_status(const AppHandle& app);
// Writes `telemetry_enabled` ("1"/"0"), then `telemetry_endpoint` when one is given.
[[nodiscard]] std::expected<void, std::string> set_telemetry_enabled(
    const AppHandle& app, bool enabled, const std::optional<std::string>& endpoint);

}  // namespace kestrin::ui
