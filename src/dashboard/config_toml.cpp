/*
 * Reads, checks and writes config.toml. read_agent_config sorts what it finds into missing, read
 * or unreadable, and keeps an unreadable file's bytes so keep_unreadable_copy can save them under
 * a fresh name before a write replaces the file. agent_config_to_toml and toml_basic_string build
 * the new text, read_config_text supplies the raw text for an in-place edit, and write_config_toml
 * puts the text on disk. Both readers treat a missing file, or a missing folder on its path, as
 * absent rather than as an error.
 */
#include "dashboard/config_toml.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/transfer.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/private_file.hpp"
#include "platform/private_paths.hpp"
#include "platform/text_escape.hpp"
#include "platform/utf8.hpp"

namespace kestrin::dashboard {
namespace {

// One text for non-UTF-8 bytes, shared by both readers.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// What a TOML basic string escapes: quotes, backslashes and every control, the tab too.
constexpr platform::EscapeStyle kTomlStyle{
    .short_forms = "\b\t\n\f\r",
    .controls = platform::ControlForm::u4_upper,
    .quote_and_backslash = true,
};
// Copies of unreadable files kept at most; past them the replacement is given up, never a copy.
constexpr int kMaxUnreadableCopies = 10000;

std::string os_text(const std::error_code& ec) {
    return core::os_error_text(ec);
}

// Nothing there: no such file, or a file where one of its folders should be.
bool is_missing(const std::error_code& ec) {
    // not_a_directory covers a path where a folder of the file is really a file; the configuration
    // then counts as absent, not unreadable.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

ConfigFileRead read_agent_config(const std::filesystem::path& path) {
    ConfigFileRead out;
    auto bytes = platform::read_whole_file(path);
    if (!bytes) {
        // Returns the default state, missing, with no error and no bytes.
        if (is_missing(bytes.error())) return out;
        out.state = ConfigFileRead::State::unreadable;
        out.error = os_text(bytes.error());
        return out;
    }
    // Starts as the UTF-8 failure, so invalid bytes skip the TOML reader yet still land in the
    // unreadable branch below.
    std::expected<AgentConfigFile, std::string> parsed = std::unexpected(std::string(kNotUtf8));
    if (platform::is_valid_utf8(*bytes)) parsed = AgentConfigFile::from_toml(*bytes);
    if (!parsed) {
        out.state = ConfigFileRead::State::unreadable;
        out.error = std::move(parsed.error());
        // Bytes are kept only here, when the file was read but not understood; an operating-system
        // read failure leaves them empty.
        out.bytes = std::move(*bytes);
        return out;
    }
    out.state = ConfigFileRead::State::read;
    out.file = std::move(*parsed);
    return out;
}

std::filesystem::path config_toml_path(const std::optional<std::filesystem::path>& roaming_dir) {
    // Example: a roaming folder "/r" gives "/r/kestrin-agent/config.toml"; with none,
    // "./kestrin-agent/config.toml".
    return roaming_dir.value_or(std::filesystem::path(".")) / "kestrin-agent" / "config.toml";
}

std::filesystem::path config_toml_path() {
    return config_toml_path(platform::roaming_data_dir());
}

std::expected<std::filesystem::path, std::string> keep_unreadable_copy(const std::filesystem::path& path,
                                                                       std::string_view bytes) {
    // Tries "config.toml.unreadable", then ".unreadable.2", ".3" and so on. Only file_exists moves
    // on to the next name; any other write error stops at once.
    for (int n = 1; n <= kMaxUnreadableCopies; ++n) {
        std::filesystem::path kept = path;
        kept += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable.{}", n);
        auto w = platform::write_new_private_file(kept, bytes);
        if (w) return kept;
        if (w.error() != std::errc::file_exists) return std::unexpected(os_text(w.error()));
    }
    // Every one of the 10000 names is taken, so the failure reports it as file_exists.
    return std::unexpected(os_text(std::make_error_code(std::errc::file_exists)));
}

void remove_abandoned_config_writes(const std::filesystem::path& path, std::string_view log_target) {
    // Each path removed is logged. The lossy conversion lets a name that is not UTF-8 still be
    // logged.
    for (const auto& removed : platform::remove_abandoned_temporaries(path)) {
        log::get(log_target)
            ->info("Removed the temporary file {} left by an interrupted write",
                   platform::to_utf8_lossy(removed.native()));
    }
}

std::string toml_basic_string(std::string_view v) {
    return platform::quoted_escaped(v, kTomlStyle);
}

std::expected<std::string, std::string> agent_config_to_toml(const AgentConfigFile& file) {
    std::string out;
    // The fixed order puts dashboard_url first. An absent value writes no line, so a file with
    // neither key gives empty text.
    const std::pair<std::string_view, const std::optional<std::string>*> lines[] = {
        {"dashboard_url", &file.dashboard_url},
        {"api_key", &file.api_key},
    };
    for (const auto& [key, value] : lines) {
        if (!*value) continue;
        // The first non-UTF-8 value fails the whole text; no partial output is returned.
        if (!platform::is_valid_utf8(**value))
            return std::unexpected(fmt::format("invalid UTF-8 in the value of `{}`", key));
        out += fmt::format("{} = {}\n", key, toml_basic_string(**value));
    }
    return out;
}

std::expected<std::string, std::string> read_config_text(const std::filesystem::path& path) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes) {
        // A missing file reads as empty text; with_agent_credentials then gives just the two new
        // lines.
        if (is_missing(bytes.error())) return std::string();
        return std::unexpected(os_text(bytes.error()));
    }
    if (!platform::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
    return std::move(*bytes);
}

std::expected<void, std::string> write_config_toml(const std::filesystem::path& path, std::string_view text) {
    // The folder comes first; if it cannot be made, the call stops before any write.
    if (auto dir = platform::create_private_folders(path.parent_path()); !dir)
        return std::unexpected(os_text(dir.error()));
    if (auto w = platform::write_private_file(path, text); !w) return std::unexpected(os_text(w.error()));
    return {};
}

}  // namespace kestrin::dashboard
