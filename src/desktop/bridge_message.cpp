#include "desktop/bridge_message.hpp"

#include <fmt/format.h>
#include <jsc/jsc.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "desktop/bridge_script.hpp"
#include "desktop/gobject_ref.hpp"
#include "platform/json_depth.hpp"
#include "platform/json_escapes.hpp"
#include "ui/command_args.hpp"

namespace kestrin::desktop {
namespace {

using Value = GObjectRef<JSCValue>;

struct TextFree {
    void operator()(char* t) const { g_free(t); }
};

// A string's length in UTF-16 characters, read without copying it; nullopt for any other value.
std::optional<std::size_t> string_length(JSCValue* value) {
    if (!value || !jsc_value_is_string(value)) return std::nullopt;
    const Value length(jsc_value_object_get_property(value, "length"));
    if (!length || !jsc_value_is_number(length.get())) return std::nullopt;
    const double n = jsc_value_to_double(length.get());
    return n >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(n)) : std::nullopt;
}

std::string text_of(JSCValue* value) {
    const std::unique_ptr<char, TextFree> text(jsc_value_to_string(value));
    return text ? std::string(text.get()) : std::string();
}

// The head as a JSON object, or null. Its text comes from JSON.stringify, which escapes a lone
// surrogate rather than dropping it; the escape is read as U+FFFD.
nlohmann::json parse_head(const RawMessage& message) {
    if (!message.head_text || message.head_length > kMaxMessageLength) return nullptr;
    std::string text = message.head_text();
    if (platform::json_depth_error(text)) return nullptr;
    platform::replace_lone_surrogate_escapes(text);
    auto head = nlohmann::json::parse(text, nullptr, false);
    return head.is_object() ? head : nlohmann::json(nullptr);
}

std::optional<std::string> member(const nlohmann::json& head, const char* key) {
    if (!head.is_object()) return std::nullopt;
    const auto it = head.find(key);
    if (it == head.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

BridgeRequest refused(std::string command, std::string error) {
    BridgeRequest r;
    r.command = std::move(command);
    r.error = std::move(error);
    return r;
}

BridgeRequest not_found(std::string command) {
    std::string error = command_not_found(command);
    return refused(std::move(command), std::move(error));
}

// What the head asks for; the arguments are checked by the caller.
BridgeRequest route(const nlohmann::json& head, std::string command) {
    const std::string kind = member(head, "kind").value_or("");
    BridgeRequest r;
    r.command = std::move(command);
    if (kind == "invoke") {
        r.kind = BridgeRequest::Kind::invoke;
    } else if (kind == "shell.open") {
        r.kind = BridgeRequest::Kind::open_url;
        r.url = member(head, "url").value_or("");
    } else if (kind == "notification.send") {
        r.kind = BridgeRequest::Kind::notify;
        r.title = member(head, "title").value_or("");
        r.body = member(head, "body").value_or("");
    } else if (kind == "first_paint") {
        r.kind = BridgeRequest::Kind::first_paint;
    } else {
        return not_found(std::move(r.command));
    }
    return r;
}

// The length and a reader of the text of the string `value`; false for any other value.
bool measure(JSCValue* value, std::size_t& length, std::function<std::string()>& text) {
    const auto n = string_length(value);
    if (!n) return false;
    length = *n;
    text = [value] { return text_of(value); };
    return true;
}

// `parts` keeps the array's elements alive as long as the readers may be called.
RawMessage raw_message(JSCValue* message, std::vector<Value>& parts) {
    RawMessage raw;
    if (message && jsc_value_is_string(message)) {
        raw.shape = RawMessage::Shape::text;
        measure(message, raw.head_length, raw.head_text);
    } else if (message && jsc_value_is_array(message)) {
        raw.shape = RawMessage::Shape::parts;
        JSCValue* head = parts.emplace_back(jsc_value_object_get_property_at_index(message, 0)).get();
        measure(head, raw.head_length, raw.head_text);
        JSCValue* args = parts.emplace_back(jsc_value_object_get_property_at_index(message, 1)).get();
        if (args && !jsc_value_is_undefined(args)) {
            raw.args = measure(args, raw.args_length, raw.args_text) ? RawMessage::Args::text
                                                                     : RawMessage::Args::other;
        }
    }
    return raw;
}

BridgeRequest route_parts(const RawMessage& message, std::string_view token, bool from_app_page) {
    if (message.head_length > kMaxMessageLength) return refused("", message_too_long(""));
    const nlohmann::json head = parse_head(message);
    std::string command = member(head, "command").value_or("");
    // Only the app's own page knows the token, and it must be the page shown in the top frame.
    if (!from_app_page || member(head, "token") != token) return not_found(std::move(command));
    if (message.args == RawMessage::Args::other) return not_found(std::move(command));
    if (message.head_length + message.args_length > kMaxMessageLength) {
        std::string error = message_too_long(command);
        return refused(std::move(command), std::move(error));
    }
    BridgeRequest r = route(head, std::move(command));
    if (r.kind == BridgeRequest::Kind::invoke && message.args == RawMessage::Args::text)
        r.args_json = message.args_text();
    return r;
}

}  // namespace

BridgeRequest route_bridge_message(const RawMessage& message, std::string_view token, bool from_app_page) {
    try {
        switch (message.shape) {
            case RawMessage::Shape::parts:
                return route_parts(message, token, from_app_page);
            case RawMessage::Shape::text:
                // A plain string is no message the injected script sends; the command it names,
                // if any, is named in the answer.
                return not_found(member(parse_head(message), "command").value_or(""));
            case RawMessage::Shape::other:
                break;
        }
    } catch (const std::exception&) {
        // Out of memory for a copy: refused like any message that cannot be read.
    }
    return not_found("");
}

BridgeRequest read_bridge_message(JSCValue* message, std::string_view token, bool from_app_page) {
    try {
        std::vector<Value> parts;
        parts.reserve(2);
        return route_bridge_message(raw_message(message, parts), token, from_app_page);
    } catch (const std::exception&) {
        return not_found("");
    }
}

std::string message_too_long(std::string_view command) {
    return ui::invalid_args_text("args", command,
                                 fmt::format("the message is longer than {} characters", kMaxMessageLength));
}

}  // namespace kestrin::desktop
