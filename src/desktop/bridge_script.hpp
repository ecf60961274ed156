#pragma once
// The page's side of the bridge, injected by the shell at document start into the app's top
// frame: window.kestrin.invoke / listen, and the shell and notification facilities. Under it,
// WebKit's script message handler with a reply carries our envelope.
#include <string>
#include <string_view>

namespace kestrin::desktop {

// Name of the script message handler (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kMessageHandlerName = "kestrin";

// The script text. `token` is a fresh random text of this run: only the injected script knows it,
// so a message that does not carry it (another frame, another page) is not from the app's page.
[[nodiscard]] std::string bridge_script(std::string_view token);

// The reply envelopes the script unwraps: {"ok":true,"value":<json>} / {"ok":false,"error":"..."}.
// `value_json` must be JSON text.
// The ok envelope is written around `value_json` in that text's own buffer, so that a list's
// answer of tens of megabytes handed over by move is not copied again.
[[nodiscard]] std::string ok_envelope(std::string value_json);
[[nodiscard]] std::string error_envelope(std::string_view error_text);
// {"ok":true,"fetch":"<name>"}: the value is what is served at kestrin://app/answer/<name>:
// JSON text, or that text in the zlib format under kDeflatedAnswerType, or (status 500) the
// command's error text.
[[nodiscard]] std::string fetch_envelope(std::string_view name);
// {"ok":true,"fetch":"<name>","head":<head_json>}: the first rows of a long list, whose whole
// answer is served as fetch_envelope's.
[[nodiscard]] std::string head_envelope(std::string_view name, std::string_view head_json);

// The rejection of a call that no command handles.
[[nodiscard]] std::string command_not_found(std::string_view command);

// The JavaScript that hands a batch of events (a JSON array of [name, payload] pairs) to the
// page's listeners.
[[nodiscard]] std::string deliver_events_script(std::string_view batch_json);

}  // namespace kestrin::desktop
