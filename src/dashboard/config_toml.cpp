#include "dashboard/config_toml.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/transfer.hpp"
#include "platform/private_file.hpp"
#include "platform/private_paths.hpp"
#include "platform/utf8.hpp"

namespace kestrin::dashboard {
namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string os_text(const std::error_code& ec) {
    return core::os_error_text(ec);
}

// Nothing there: no such file, or a file where one of its folders should be.
bool is_missing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::string line(text.substr(start, nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

ConfigFileRead read_agent_config(const std::filesystem::path& path) {
    ConfigFileRead out;
    auto bytes = platform::read_whole_file(path);
    if (!bytes) {
        if (is_missing(bytes.error())) return out;
        out.state = ConfigFileRead::State::unreadable;
        out.error = os_text(bytes.error());
        return out;
    }
    std::expected<AgentConfigFile, std::string> parsed = std::unexpected(std::string(kNotUtf8));
    if (platform::is_valid_utf8(*bytes)) parsed = AgentConfigFile::from_toml(*bytes);
    if (!parsed) {
        out.state = ConfigFileRead::State::unreadable;
        out.error = std::move(parsed.error());
        out.bytes = std::move(*bytes);
        return out;
    }
    out.state = ConfigFileRead::State::read;
    out.file = std::move(*parsed);
    return out;
}

std::filesystem::path unreadable_copy_path(const std::filesystem::path& path) {
    std::filesystem::path kept = path;
    kept += ".unreadable";
    return kept;
}

std::expected<void, std::string> keep_unreadable_copy(const std::filesystem::path& path,
                                                      std::string_view bytes) {
    if (auto w = platform::write_private_file(unreadable_copy_path(path), bytes); !w)
        return std::unexpected(os_text(w.error()));
    return {};
}

std::string toml_basic_string(std::string_view v) {
    std::string out = "\"";
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::expected<std::string, std::string> agent_config_to_toml(const AgentConfigFile& file) {
    std::string out;
    const std::pair<std::string_view, const std::optional<std::string>*> lines[] = {
        {"dashboard_url", &file.dashboard_url},
        {"api_key", &file.api_key},
    };
    for (const auto& [key, value] : lines) {
        if (!*value) continue;
        if (!platform::is_valid_utf8(**value))
            return std::unexpected(fmt::format("invalid UTF-8 in the value of `{}`", key));
        out += fmt::format("{} = {}\n", key, toml_basic_string(**value));
    }
    return out;
}

std::string with_agent_credentials(std::string_view text, std::string_view agent_id,
                                   std::string_view agent_key) {
    std::vector<std::string> lines = split_lines(text);
    const std::string id_line = "agent_id = " + toml_basic_string(agent_id);
    const std::string key_line = "agent_key = " + toml_basic_string(agent_key);
    bool id_done = false;
    bool key_done = false;
    for (auto& line : lines) {
        if (line.starts_with("agent_id")) {
            line = id_line;
            id_done = true;
        } else if (line.starts_with("agent_key")) {
            line = key_line;
            key_done = true;
        }
    }
    if (!id_done) lines.push_back(id_line);
    if (!key_done) lines.push_back(key_line);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::expected<std::string, std::string> read_config_text(const std::filesystem::path& path) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes) {
        if (is_missing(bytes.error())) return std::string();
        return std::unexpected(os_text(bytes.error()));
    }
    if (!platform::is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotUtf8));
    return std::move(*bytes);
}

std::expected<void, std::string> write_config_toml(const std::filesystem::path& path, std::string_view text) {
    if (auto dir = platform::create_private_folders(path.parent_path()); !dir)
        return std::unexpected(os_text(dir.error()));
    if (auto w = platform::write_private_file(path, text); !w) return std::unexpected(os_text(w.error()));
    return {};
}

}  // namespace kestrin::dashboard
