/*
 * Parses a command's argument text lazily and hands out typed values by key. lookup parses on its
 * first call and keeps either the tree or the error text. Every later read, for any key, reuses
 * that outcome, so a bad text fails each read with the same reason under that read's own key.
 * required turns an absent key into a missing-key error. The typed readers convert through core's
 * readers and wrap their failures with invalid_args_text.
 */
#include "ui/command_args.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "platform/json_depth.hpp"
#include "platform/json_escapes.hpp"

namespace kestrin::ui {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

CommandArgs::CommandArgs(std::string_view command, std::string args_json)
    : command_(command), text_(std::move(args_json)) {}
CommandArgs::CommandArgs(CommandArgs&&) noexcept = default;
CommandArgs& CommandArgs::operator=(CommandArgs&&) noexcept = default;
CommandArgs::~CommandArgs() = default;

std::expected<const nlohmann::json*, std::string> CommandArgs::lookup(std::string_view key) {
    // The text is parsed at most once: after that, either parsed_ is set or parse_error_ holds the
    // reason.
    if (!parsed_ && parse_error_.empty()) {
        // An empty text is an empty argument object: a call without arguments.
        if (text_.empty()) {
            parsed_ = std::make_unique<nlohmann::json>(nlohmann::json::object());
        } else if (auto too_deep = platform::json_depth_error(text_)) {
            // Refused from its bytes: the JSON library builds its trees recursively.
            parse_error_ = std::move(*too_deep);
        } else {
            // A lone surrogate the page's JSON.stringify escaped is read as U+FFFD.
            platform::replace_lone_surrogate_escapes(text_);
            try {
                // Only the JSON library's exceptions are caught and kept as the parse reason; any
                // other exception leaves this call.
                parsed_ = std::make_unique<nlohmann::json>(nlohmann::json::parse(text_));
            } catch (const nlohmann::json::exception& e) {
                parse_error_ = e.what();
            }
        }
    }
    // Each failed read names its own key with the shared reason, e.g. invalid args `path` for
    // command `run`: followed by the parse error.
    if (!parse_error_.empty()) return std::unexpected(invalid_args_text(key, command_, parse_error_));
    // Only an object carries keys; anything else has none to give.
    if (!parsed_->is_object()) return nullptr;
    const auto it = parsed_->find(key);
    if (it == parsed_->end()) return nullptr;
    // The pointer is into the tree parsed_ owns, and it stays valid while that tree lives.
    return &*it;
}

std::expected<const nlohmann::json*, std::string> CommandArgs::required(std::string_view key) {
    auto value = lookup(key);
    if (!value) return value;
    if (*value == nullptr)
        return std::unexpected(invalid_args_text(key, command_, missing_key_text(command_, key)));
    return value;
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) {
    auto value = required(key);
    if (!value) return std::unexpected(std::move(value.error()));
    // A null present under the key reaches the reader, and its complaint becomes the reason.
    auto read = core::read_json_string(**value);
    if (!read) return std::unexpected(invalid_args_text(key, command_, read.error()));
    return std::move(*read);
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) {
    auto value = required(key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto read = core::read_json_bool(**value);
    if (!read) return std::unexpected(invalid_args_text(key, command_, read.error()));
    return *read;
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(std::string_view key) {
    auto value = lookup(key);
    if (!value) return std::unexpected(std::move(value.error()));
    // Absent and null both give an empty optional without calling the reader; any other type still
    // must convert.
    if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>{};
    auto read = core::read_json_string(**value);
    if (!read) return std::unexpected(invalid_args_text(key, command_, read.error()));
    return std::optional<std::string>(std::move(*read));
}

std::expected<std::optional<bool>, std::string> CommandArgs::optional_boolean(std::string_view key) {
    auto value = lookup(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr || (*value)->is_null()) return std::optional<bool>{};
    auto read = core::read_json_bool(**value);
    if (!read) return std::unexpected(invalid_args_text(key, command_, read.error()));
    return std::optional<bool>(*read);
}

}  // namespace kestrin::ui
