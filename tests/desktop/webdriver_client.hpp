#pragma once
// A small W3C WebDriver client over plain HTTP (libcurl), enough to drive the desktop program
// through WebKitWebDriver: sessions, scripts, elements, clicks, typing and screenshots.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrin::testing {

class WebDriverClient {
  public:
    explicit WebDriverClient(std::uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

    // Starts the program as the driver's browser (the driver adds --automation). Error: the
    // driver's message.
    [[nodiscard]] std::expected<void, std::string> create_session(const std::string& binary,
                                                                  std::chrono::milliseconds timeout);
    void delete_session();
    [[nodiscard]] bool has_session() const { return !session_.empty(); }

    // The driver answers at all.
    [[nodiscard]] bool ready();

    // The "value" of the answer, or the driver's error message.
    [[nodiscard]] std::expected<nlohmann::json, std::string> get(std::string_view path);
    [[nodiscard]] std::expected<nlohmann::json, std::string> post(std::string_view path,
                                                                  const nlohmann::json& body);

    [[nodiscard]] std::expected<nlohmann::json, std::string> execute(
        std::string_view script, const nlohmann::json& args = nlohmann::json::array());
    // The script gets a callback as its last argument.
    [[nodiscard]] std::expected<nlohmann::json, std::string> execute_async(
        std::string_view script, const nlohmann::json& args = nlohmann::json::array());

    // The element reference of the first match of a CSS selector or an XPath.
    [[nodiscard]] std::expected<std::string, std::string> find_css(std::string_view selector);
    [[nodiscard]] std::expected<std::string, std::string> find_xpath(std::string_view xpath);
    [[nodiscard]] std::expected<void, std::string> click(const std::string& element);
    [[nodiscard]] std::expected<void, std::string> type(const std::string& element, std::string_view text);
    [[nodiscard]] std::expected<void, std::string> clear(const std::string& element);

    // Writes the window's screenshot as PNG.
    [[nodiscard]] std::expected<void, std::string> screenshot(const std::filesystem::path& png);

  private:
    [[nodiscard]] std::expected<nlohmann::json, std::string> request(std::string_view method,
                                                                     std::string_view path,
                                                                     const std::string& body,
                                                                     long timeout_ms);
    std::string base_;
    std::string session_;
};

}  // namespace kestrin::testing
