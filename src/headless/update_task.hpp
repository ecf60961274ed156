#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/log_targets.hpp"
#include "platform/stoppable_thread.hpp"

namespace kestrin::headless {

// How one program reports its update check: the log target and the line that gives the
// download address (masked: an address with user info never reaches the log).
struct UpdateCheckLog {
    std::string_view target;
    std::string_view download_line;  // "{}" stands for the address
};

inline constexpr UpdateCheckLog kHeadlessUpdateLog{log::target::kHeadless, "To update, download: {}"};
inline constexpr UpdateCheckLog kDesktopUpdateLog{log::target::kAgent, "Download URL: {}"};

// Asks the update server at `base_url` once and logs the answer as `log` says. Fails only when
// the program's own version text does not parse. `ca_file` is an extra CA to trust.
[[nodiscard]] std::expected<void, std::string> check_for_updates_logged(
    std::string_view base_url, const UpdateCheckLog& log, std::stop_token stop = {},
    const std::optional<std::filesystem::path>& ca_file = std::nullopt);

// Asks the update server once and logs the answer under kestrin_agent::headless.
// The server is KESTRIN_UPDATE_API_URL when set, else the agent's own dashboard.
// Fails only when the program's own version text does not parse.
// `ca_file` is the dashboard client's extra CA setting, trusted the same way.
[[nodiscard]] std::expected<void, std::string> check_for_updates_headless(
    std::string_view dashboard_url, std::stop_token stop = {},
    const std::optional<std::filesystem::path>& ca_file = std::nullopt);

// The start-up task: runs the check on its own thread and logs a failure at WARN.
[[nodiscard]] platform::StoppableThread update_check_task(
    std::string dashboard_url, std::optional<std::filesystem::path> ca_file = std::nullopt);

// The desktop program's check: KESTRIN_UPDATE_API_URL when set and UTF-8, else `builtin_url`;
// a failure is logged at WARN ("Update check failed: {}") under its target.
void desktop_update_check(std::string_view builtin_url, std::stop_token stop = {});

}  // namespace kestrin::headless
