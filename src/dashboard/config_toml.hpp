#pragma once
// config.toml on disk: the one place that reads, escapes and writes it. The desktop program keeps
// its `dashboard_url` and `api_key` there, the console agent its `agent_id` and `agent_key` lines.
// The file holds keys: it is written 0600 in a 0700 folder, whole, through a temporary file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard/agent_config_file.hpp"

namespace kestrin::dashboard {

// What reading the desktop program's keys found.
struct ConfigFileRead {
    enum class State {
        missing,     // nothing at the path
        read,        // `file` holds the two keys as written
        unreadable,  // not a readable UTF-8 TOML file with text values; `error` says why
    };
    State state = State::missing;
    AgentConfigFile file{};
    std::string error{};
    // The unreadable file's bytes, when they could be read at all, to be kept before a
    // replacement overwrites them.
    std::optional<std::string> bytes{};
};

[[nodiscard]] ConfigFileRead read_agent_config(const std::filesystem::path& path);

// Where an unreadable file is kept before it is replaced: beside it, "config.toml.unreadable".
[[nodiscard]] std::filesystem::path unreadable_copy_path(const std::filesystem::path& path);

// Keeps `bytes` (the unreadable file's) at unreadable_copy_path(path), 0600, replacing an older
// copy. The error is the operating system's message.
[[nodiscard]] std::expected<void, std::string> keep_unreadable_copy(const std::filesystem::path& path,
                                                                    std::string_view bytes);

// A TOML basic string: quotes, backslashes and control characters escaped.
[[nodiscard]] std::string toml_basic_string(std::string_view value);

// One line per present key, `dashboard_url` first, values as TOML strings. Fails for a value
// that is not UTF-8, which a TOML string cannot hold.
[[nodiscard]] std::expected<std::string, std::string> agent_config_to_toml(const AgentConfigFile& file);

// The text with every line that starts with "agent_id" or "agent_key" replaced by the new
// line, the lines that were not there appended, LF line ends and one final LF.
[[nodiscard]] std::string with_agent_credentials(std::string_view text, std::string_view agent_id,
                                                 std::string_view agent_key);

// The file's whole text for an in-place update: empty when there is no file. Fails with the
// operating system's message, or when the text is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> read_config_text(const std::filesystem::path& path);

// Replaces the file at `path` with `text`, creating its folder (0700) when missing. The error
// is the operating system's message.
[[nodiscard]] std::expected<void, std::string> write_config_toml(const std::filesystem::path& path,
                                                                 std::string_view text);

}  // namespace kestrin::dashboard
