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

// config.toml in the folder "kestrin-agent" of the roaming application-data folder, or of the
// current folder (".") when there is none. Both programs find the file by this one rule.
[[nodiscard]] std::filesystem::path config_toml_path(const std::optional<std::filesystem::path>& roaming_dir);
// The same for the platform's roaming folder.
[[nodiscard]] std::filesystem::path config_toml_path();

// Keeps `bytes` (the unreadable file's) beside it, 0600, under a name no earlier copy has:
// "config.toml.unreadable", then "config.toml.unreadable.2", ".3", … Returns the copy's path; the
// error is the operating system's message.
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_unreadable_copy(
    const std::filesystem::path& path, std::string_view bytes);

// Removes what a write of the file at `path` (or of one of its kept copies) killed half-way left
// behind: its temporary files, which hold keys. Each one removed is logged under `log_target`.
void remove_abandoned_config_writes(const std::filesystem::path& path, std::string_view log_target);

// A TOML basic string: quotes, backslashes and control characters escaped.
[[nodiscard]] std::string toml_basic_string(std::string_view value);

// One line per present key, `dashboard_url` first, values as TOML strings. Fails for a value
// that is not UTF-8, which a TOML string cannot hold.
[[nodiscard]] std::expected<std::string, std::string> agent_config_to_toml(const AgentConfigFile& file);

// The text with every line that sets the key `agent_id` or `agent_key` at the document's root
// (the key, bare or quoted, blanks and "=", after any indent) replaced by the new line, whole
// with a value that ran on over several lines. A key that is not there yet gets its line before
// the first table header (after the root's last key), or at the end without a table. Every other
// line stays as it was; LF line ends and one final LF.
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
