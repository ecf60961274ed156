#include "headless/credentials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/transfer.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrin::headless {
namespace {

std::string os_error(int err) {
    return core::os_error_text(std::error_code(err, std::system_category()));
}

// Writes through a temporary file beside the target and renames it over, so a crash
// never leaves a half-written file; the file holds a key, hence 0600.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::string& text) {
    const std::string tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_error(errno));
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(os_error(err));
        }
        done += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    return {};
}

}  // namespace

std::string toml_basic_string(std::string_view v) {
    std::string out = "\"";
    for (char ch : v) {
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

std::expected<void, std::string> write_config_toml(const std::filesystem::path& dir,
                                                   const std::string& text) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return std::unexpected(core::os_error_text(ec));
        ::chmod(dir.c_str(), 0700);
    }
    return write_file_atomically(dir / "config.toml", text);
}

std::filesystem::path config_dir() {
    if (auto roaming = platform::roaming_data_dir()) return *roaming / "kestrin-agent";
    std::error_code ec;
    return std::filesystem::current_path(ec) / "kestrin-agent";
}

std::expected<void, std::string> save_agent_credentials_in(const std::filesystem::path& dir,
                                                           std::string_view agent_id,
                                                           std::string_view agent_key) {
    const auto path = dir / "config.toml";
    std::string text;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::unexpected(os_error(errno));
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return std::unexpected("failed to read config.toml");
        text = ss.str();
        if (!platform::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    }

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }

    const std::string id_line = "agent_id = " + toml_basic_string(agent_id);
    const std::string key_line = "agent_key = " + toml_basic_string(agent_key);
    bool id_done = false, key_done = false;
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
    for (const auto& l : lines) out += l + "\n";
    if (auto w = write_config_toml(dir, out); !w) return w;
    log::get("kestrin_agent::headless")->info("Agent credentials saved to {}", path.string());
    return {};
}

std::expected<void, std::string> save_agent_credentials(std::string_view agent_id,
                                                        std::string_view agent_key) {
    return save_agent_credentials_in(config_dir(), agent_id, agent_key);
}

}  // namespace kestrin::headless
