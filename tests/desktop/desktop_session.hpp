#pragma once
// The desktop program as a user meets it, driven by WebKitWebDriver: a private X server, the
// driver on a free loopback port in its own process group, and the program started by it as its
// browser. The program's output (and the driver's) goes to a log file the test reads.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures/webdriver_client.hpp"

namespace kestrin::testing {

// The built desktop program.
[[nodiscard]] std::string desktop_binary();

class DesktopSession {
  public:
    struct Options {
        std::string display;             // ":N"
        std::filesystem::path log_file;  // the program's and the driver's output
        std::string update_url;          // KESTRIN_UPDATE_API_URL
        // Variables the driver and the program start with besides the test's own: each set to its
        // value, or removed where it has none.
        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
    };

    // Starts the driver and then the program through it. The environment (HOME, XDG folders)
    // is the test's own.
    [[nodiscard]] static std::expected<std::unique_ptr<DesktopSession>, std::string> start(Options options);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    [[nodiscard]] WebDriverClient& driver() { return driver_; }
    // The driver's process: the program and its WebKit processes run below it.
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string log() const;
    // True once a line of `target` with exactly `message` has been written.
    [[nodiscard]] bool wait_for_log(std::string_view target, std::string_view message,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // window.kestrin.invoke(command, args) in the page: {"ok": value} or {"rejected": reason, "type":
    // typeof}.
    [[nodiscard]] std::expected<nlohmann::json, std::string> invoke(std::string_view command,
                                                                    const nlohmann::json& args);

    // Waits until the page shows an element for the XPath, then clicks it.
    [[nodiscard]] std::expected<void, std::string> click_when_shown(
        std::string_view xpath, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits until a script returns true; `arg` is its arguments[0].
    [[nodiscard]] bool wait_for_script(std::string_view script, std::string_view arg = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
    [[nodiscard]] bool wait_for_script(std::string_view script, std::chrono::milliseconds timeout) {
        return wait_for_script(script, {}, timeout);
    }

  private:
    DesktopSession(pid_t pid, std::uint16_t port, std::filesystem::path log)
        : pid_(pid), driver_(port), log_file_(std::move(log)) {}
    pid_t pid_ = -1;
    WebDriverClient driver_;
    std::filesystem::path log_file_;
};

}  // namespace kestrin::testing
