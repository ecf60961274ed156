#include "desktop/bridge_script.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/answer_store.hpp"
#include "desktop/app_scheme.hpp"
#include "ui/ipc.hpp"

namespace kestrin::desktop {
namespace {

// A long list's first rows go as a plain value in their envelope, ahead of the list it fetches.
static_assert(ui::kListHeadMaxBytes < kFetchedAnswerBytes);

// window.kestrin is defined once, frozen and not writable, so the page cannot swap it. The
// token lives only in this closure. A reply envelope that cannot be read rejects with its text.
// A message is [head, args]: the head's JSON text, small and read by the shell to route the
// call, and the arguments' JSON text, which only the command reads.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, 'kestrin')) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@NAME@;
  if (!handler) return;
  const token = @TOKEN@;
  const listeners = new Map();
  const send = (message, args) => {
    const parts = [JSON.stringify(Object.assign({ token }, message))];
    if (args !== undefined) parts.push(args);
    return handler.postMessage(parts);
  };
  const reason = (error) => {
    try { return String(error && error.message !== undefined ? error.message : error); } catch (e) { return 'Invalid call'; }
  };
  // A large answer is served once at its own name, squeezed when its type says so; it is read
  // and parsed as the UTF-8 it is; a failed command's answer is its error text. What it uses is
  // taken now, before any script of the page runs, so that no script can stand in for it and
  // learn the name.
  const fetchNow = window.fetch.bind(window);
  const ResponseNow = window.Response;
  const Inflate = window.DecompressionStream;
  const fetched = (name) => fetchNow(@ORIGIN@ + '/answer/' + encodeURIComponent(String(name)), { cache: 'no-store' })
    .then((response) => {
      if (!response.ok) return response.text().then((text) => Promise.reject(text || 'No answer'));
      const deflated = response.headers.get('Content-Type') === @DEFLATED@;
      return (deflated ? new ResponseNow(response.body.pipeThrough(new Inflate('deflate'))) : response).json();
    })
    .catch((error) => Promise.reject(reason(error)));
  // A long list's first rows may come ahead of it: `onHead` gets them, then the promise the list.
  const call = (message, args, onHead) => send(message, args).then(
    (reply) => {
      let envelope;
      try { envelope = JSON.parse(reply); } catch (e) { return Promise.reject(String(reply)); }
      if (!envelope.ok) return Promise.reject(String(envelope.error));
      if (envelope.fetch === undefined) return envelope.value;
      if (envelope.head !== undefined && typeof onHead === 'function') {
        try { onHead(envelope.head); } catch (e) { console.error(e); }
      }
      return fetched(envelope.fetch);
    },
    (error) => Promise.reject(reason(error)));
  // Arguments that cannot be written as JSON (a cycle, a nesting past the stack, a BigInt, a
  // throwing toJSON) reject the call's promise, as every other failure does; nothing throws.
  const invoke = (command, args, onHead) => {
    try {
      const text = JSON.stringify(args === undefined ? {} : args);
      return call({ kind: 'invoke', command: String(command) }, text === undefined ? '{}' : text, onHead);
    } catch (e) {
      return Promise.reject(reason(e));
    }
  };
  const listen = (event, callback) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { callback };
    listeners.get(name).add(entry);
    return () => { const set = listeners.get(name); if (set) set.delete(entry); };
  };
  const deliver = (batch) => {
    for (const [name, payload] of batch) {
      const set = listeners.get(name);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try { entry.callback(payload); } catch (e) { console.error(e); }
      }
    }
  };
  const api = Object.freeze({
    invoke,
    listen,
    shell: Object.freeze({ open: (url) => call({ kind: 'shell.open', url: String(url) }) }),
    notification: Object.freeze({
      send: (options) => call({ kind: 'notification.send',
        title: String((options && options.title) || ''), body: String((options && options.body) || '') }),
    }),
    firstPaint: () => call({ kind: 'first_paint' }),
    __deliver: deliver,
  });
  Object.defineProperty(window, 'kestrin', { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

std::string bridge_script(std::string_view token) {
    std::string script = replace_all(std::string(kScript), "@NAME@", kMessageHandlerName);
    script = replace_all(std::move(script), "@ORIGIN@", nlohmann::json(std::string(kAppOrigin)).dump());
    script =
        replace_all(std::move(script), "@DEFLATED@", nlohmann::json(std::string(kDeflatedAnswerType)).dump());
    return replace_all(std::move(script), "@TOKEN@", nlohmann::json(std::string(token)).dump());
}

std::string ok_envelope(std::string value_json) {
    constexpr std::string_view head = R"({"ok":true,"value":)";
    value_json.reserve(value_json.size() + head.size() + 1);
    value_json.insert(0, head);
    value_json += '}';
    return value_json;
}

std::string error_envelope(std::string_view error_text) {
    nlohmann::json text = std::string(error_text);
    return fmt::format(R"({{"ok":false,"error":{}}})",
                       text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string fetch_envelope(std::string_view name) {
    return fmt::format(R"({{"ok":true,"fetch":{}}})", nlohmann::json(std::string(name)).dump());
}

std::string head_envelope(std::string_view name, std::string_view head_json) {
    return fmt::format(R"({{"ok":true,"fetch":{},"head":{}}})", nlohmann::json(std::string(name)).dump(),
                       head_json);
}

std::string command_not_found(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

std::string deliver_events_script(std::string_view batch_json) {
    return fmt::format("window.kestrin && window.kestrin.__deliver({});", batch_json);
}

}  // namespace kestrin::desktop
