#pragma once
// Reading one call's arguments: the page's JSON object, looked up key by key in the order the
// command takes them. The text is parsed once, on the command's own thread, at the first read:
// text nested deeper than the JSON depth guard allows is refused unparsed, and an escaped lone
// surrogate is read as U+FFFD. Every failure is the text the page receives:
// "invalid args `{key}` for command `{command}`: {why}".
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::ui {

// "invalid args `{}` for command `{}`: {}" with the key, the command name and the reason.
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view reason);
// "command {} missing required key {}" with the command name and the key.
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);

class CommandArgs {
  public:
    CommandArgs(std::string_view command, std::string args_json);
    CommandArgs(CommandArgs&&) noexcept;
    CommandArgs& operator=(CommandArgs&&) noexcept;
    ~CommandArgs();

    // A required value: absent is a missing key; null or another JSON type is a wrong type.
    [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key);
    [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key);
    // An optional value: absent and null both mean not given.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key);
    [[nodiscard]] std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key);

    // A required object read by its own reader, whose error text becomes the reason.
    template <class T>
    [[nodiscard]] std::expected<T, std::string> object(
        std::string_view key,
        const std::function<std::expected<T, std::string>(const nlohmann::json&)>& reader) {
        auto value = required(key);
        if (!value) return std::unexpected(std::move(value.error()));
        auto read = reader(**value);
        if (!read) return std::unexpected(invalid_args_text(key, command_, read.error()));
        return std::move(*read);
    }

  private:
    // The value under the key, or nullptr when the key is absent.
    [[nodiscard]] std::expected<const nlohmann::json*, std::string> lookup(std::string_view key);
    [[nodiscard]] std::expected<const nlohmann::json*, std::string> required(std::string_view key);

    std::string command_;
    std::string text_;
    // Held by pointer so that this header needs only the JSON library's forward declarations.
    std::unique_ptr<nlohmann::json> parsed_;
    std::string parse_error_;
};

}  // namespace kestrin::ui
