#pragma once
// Records the agent identifier and key returned by the dashboard in config.toml,
// keeping every other line of the file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::headless {

// The folder of config.toml: "kestrin-agent" in the roaming application-data folder,
// or in the current directory when no such folder can be named.
[[nodiscard]] std::filesystem::path config_dir();

// Replaces or appends the `agent_id` and `agent_key` lines of `dir`/config.toml.
// The error is the operating system's message.
[[nodiscard]] std::expected<void, std::string> save_agent_credentials_in(const std::filesystem::path& dir,
                                                                         std::string_view agent_id,
                                                                         std::string_view agent_key);
[[nodiscard]] std::expected<void, std::string> save_agent_credentials(std::string_view agent_id,
                                                                      std::string_view agent_key);

}  // namespace kestrin::headless
