#pragma once
// Reading one message of the page on the main thread, no further than routing needs. The injected
// script posts an array: the head, a JSON object text {token, kind, command | url | title, body},
// and for a command its arguments' JSON text, which is measured here but read by the command's
// own task. Anything else (a plain string, a wrong type, a missing or foreign token) is refused
// with "Command {} not found", naming the command when the head names one.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

typedef struct _JSCValue JSCValue;

namespace kestrin::desktop {

// The most a message may carry, head and arguments together, in the page's UTF-16 characters.
inline constexpr std::size_t kMaxMessageLength = 1u << 20;

struct BridgeRequest {
    enum class Kind { refused, invoke, open_url, notify, first_paint };
    Kind kind = Kind::refused;
    std::string command;    // as the head names it ("" when it does not)
    std::string args_json;  // invoke: the arguments' text, unread ("" for none)
    std::string url;        // open_url
    std::string title;      // notify
    std::string body;       // notify
    std::string error;      // refused: the text the page's call rejects with
};

// What the main thread learns of a message before it routes it, without copying the arguments.
struct RawMessage {
    enum class Shape { parts, text, other };
    enum class Args { none, text, other };
    Shape shape = Shape::other;              // [head, args], a plain string, or anything else
    std::size_t head_length = 0;             // the head's (or the plain string's) length, 0 when it is none
    std::function<std::string()> head_text;  // its text; called only when it is within the cap
    Args args = Args::none;
    std::size_t args_length = 0;
    std::function<std::string()> args_text;  // called only for a call that is routed
};

// `from_app_page`: the view shows the app's own page. Never throws for any message.
[[nodiscard]] BridgeRequest read_bridge_message(JSCValue* message, std::string_view token,
                                                bool from_app_page);
// The decisions of `read_bridge_message`, on what it learnt of the message.
[[nodiscard]] BridgeRequest route_bridge_message(const RawMessage& message, std::string_view token,
                                                 bool from_app_page);

// "invalid args `args` for command `{}`: the message is longer than 1048576 characters"
[[nodiscard]] std::string message_too_long(std::string_view command);

}  // namespace kestrin::desktop
