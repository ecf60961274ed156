#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace kestrin::headless {

// Asks the update server once and logs the answer under kestrin_agent::headless.
// The server is KESTRIN_UPDATE_API_URL when set, else the agent's own dashboard.
// Fails only when the program's own version text does not parse.
// `ca_file` is the dashboard client's extra CA setting, trusted the same way.
[[nodiscard]] std::expected<void, std::string> check_for_updates_headless(
    std::string_view dashboard_url, std::stop_token stop = {},
    const std::optional<std::filesystem::path>& ca_file = std::nullopt);

// The start-up task: runs the check on its own thread and logs a failure at WARN.
[[nodiscard]] std::jthread update_check_task(std::string dashboard_url,
                                             std::optional<std::filesystem::path> ca_file = std::nullopt);

}  // namespace kestrin::headless
