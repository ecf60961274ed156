#pragma once
// Records the agent identifier and key returned by the dashboard in config.toml,
// keeping every other line of the file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::headless {

// Replaces or appends the `agent_id` and `agent_key` lines of `dir`/config.toml.
// The error is the operating system's message.
[[nodiscard]] std::expected<void, std::string> save_agent_credentials_in(const std::filesystem::path& dir,
                                                                         std::string_view agent_id,
                                                                         std::string_view agent_key);
[[nodiscard]] std::expected<void, std::string> save_agent_credentials(std::string_view agent_id,
                                                                      std::string_view agent_key);

// Removes the temporary files that a write of config.toml killed half-way left beside it.
void remove_abandoned_credential_writes();

}  // namespace kestrin::headless
