/*
 * Builds the page's bridge script and the reply texts the shell sends back through it.
 * bridge_script fills the placeholders of one script template: the handler name goes in bare,
 * while the origin, the deflated type and the per-run token go in as JSON strings. The envelope
 * functions make the texts that the script's `answered` unwraps: a value carried inline, an error,
 * or the name of an answer to fetch from the app scheme, optionally with a head of first rows.
 * deliver_events_script wraps an event batch in a call to the script's `__deliver`.
 */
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
//
// Every function the bridge calls once a script of the page may have run (JSON, String,
// encodeURIComponent, fetch, the methods and getters of Promise, Response, Headers, streams, Map
// and Set, the handler's postMessage, console.error) is taken now, at document start, before
// any script of the page runs, and called as taken: a page script that replaces any of them, or
// a getter of Object.prototype, never sees a name or the token. The bridge's own objects have no
// prototype, and its promises no `constructor`, so that nothing is looked up on them either.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window !== window.top || Object.prototype.hasOwnProperty.call(window, 'kestrin')) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@NAME@;
  if (!handler) return;
  const token = @TOKEN@;
  const bindNow = Function.prototype.bind;
  // A method as a function of its object and arguments: callable(f)(that, ...args).
  const callable = (f) => bindNow.call(Function.prototype.call, f);
  const ObjectNow = Object;
  const hasOwn = callable(ObjectNow.prototype.hasOwnProperty);
  const defineProperty = ObjectNow.defineProperty;
  const describe = ObjectNow.getOwnPropertyDescriptor;
  const protoOf = ObjectNow.getPrototypeOf;
  const freeze = ObjectNow.freeze;
  const StringNow = String;
  const encode = encodeURIComponent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const thenNow = callable(Promise.prototype.then);
  const rejected = bindNow.call(Promise.reject, Promise);
  const post = callable(handler.postMessage);
  const fetchNow = bindNow.call(window.fetch, window);
  const ResponseNow = window.Response;
  const Inflate = window.DecompressionStream;
  const MapNow = Map;
  const SetNow = Set;
  const logError = bindNow.call(console.error, console);
  // A getter or a method of a prototype, wherever up its chain it is defined.
  const taken = (proto, name, part) => {
    for (let p = proto; p !== null; p = protoOf(p)) {
      const d = describe(p, name);
      if (d !== undefined && typeof d[part] === 'function') return callable(d[part]);
    }
    return () => undefined;
  };
  const okOf = taken(ResponseNow.prototype, 'ok', 'get');
  const headersOf = taken(ResponseNow.prototype, 'headers', 'get');
  const bodyOf = taken(ResponseNow.prototype, 'body', 'get');
  const textOf = taken(ResponseNow.prototype, 'text', 'value');
  const jsonOf = taken(ResponseNow.prototype, 'json', 'value');
  const headerOf = taken(window.Headers.prototype, 'get', 'value');
  const pipeThrough = taken(window.ReadableStream.prototype, 'pipeThrough', 'value');
  const mapGet = callable(MapNow.prototype.get);
  const mapSet = callable(MapNow.prototype.set);
  const setAdd = callable(SetNow.prototype.add);
  const setDelete = callable(SetNow.prototype.delete);
  const setValues = callable(SetNow.prototype.values);
  const nextOf = callable(protoOf(new SetNow().values()).next);
  // A fetch's promise looks up `then` on the Response it settles with, whose address names the
  // answer: the lookup ends here, not at a getter the page may have put on Object.prototype.
  defineProperty(ResponseNow.prototype, 'then', { __proto__: null, value: undefined });
  // `then` of one of the bridge's promises: with no `constructor` of its own to look up, it
  // makes a plain promise.
  const whenSettled = (promise, ok, fail) => {
    defineProperty(promise, 'constructor', { __proto__: null, value: undefined });
    return thenNow(promise, ok, fail);
  };
  const own = (value, key) => (value !== null && typeof value === 'object' && hasOwn(value, key) ? value[key] : undefined);
  const send = (message, args) => {
    const head = stringify({ __proto__: null, token, ...message });
    return post(handler, args === undefined ? [head] : [head, args]);
  };
  const reason = (error) => {
    try {
      return StringNow(error !== null && typeof error === 'object' && error.message !== undefined ? error.message : error);
    } catch (e) {
      return 'Invalid call';
    }
  };
  // A large answer is served once at its own name, squeezed when its type says so; it is read
  // and parsed as the UTF-8 it is; a failed command's answer is its error text.
  const noStore = freeze({ __proto__: null, cache: 'no-store' });
  const fetched = (name) => whenSettled(
    whenSettled(fetchNow(@ORIGIN@ + '/answer/' + encode(StringNow(name)), noStore), (response) => {
      if (!okOf(response)) return whenSettled(textOf(response), (text) => { throw text || 'No answer'; });
      const deflated = headerOf(headersOf(response), 'Content-Type') === @DEFLATED@;
      return jsonOf(deflated ? new ResponseNow(pipeThrough(bodyOf(response), new Inflate('deflate'))) : response);
    }),
    undefined,
    (error) => { throw reason(error); });
  // A long list's first rows may come ahead of it: `onHead` gets them, then the promise the list.
  const answered = (reply, onHead) => {
    let envelope;
    try { envelope = parse(reply); } catch (e) { throw StringNow(reply); }
    if (!own(envelope, 'ok')) throw StringNow(own(envelope, 'error'));
    const name = own(envelope, 'fetch');
    if (name === undefined) return own(envelope, 'value');
    const head = own(envelope, 'head');
    if (head !== undefined && typeof onHead === 'function') {
      try { onHead(head); } catch (e) { logError(e); }
    }
    return fetched(name);
  };
  const call = (message, args, onHead) =>
    whenSettled(send(message, args), (reply) => answered(reply, onHead), (error) => { throw reason(error); });
  // Arguments that cannot be written as JSON (a cycle, a nesting past the stack, a BigInt, a
  // throwing toJSON) reject the call's promise, as every other failure does; nothing throws.
  const invoke = (command, args, onHead) => {
    try {
      const text = stringify(args === undefined ? {} : args);
      return call({ __proto__: null, kind: 'invoke', command: StringNow(command) }, text === undefined ? '{}' : text, onHead);
    } catch (e) {
      return rejected(reason(e));
    }
  };
  const listeners = new MapNow();
  const listen = (event, callback) => {
    const name = StringNow(event);
    let set = mapGet(listeners, name);
    if (set === undefined) mapSet(listeners, name, (set = new SetNow()));
    const entry = { __proto__: null, callback };
    setAdd(set, entry);
    return () => { setDelete(set, entry); };
  };
  const deliver = (batch) => {
    for (let i = 0; i < batch.length; i++) {
      const set = mapGet(listeners, batch[i][0]);
      if (set === undefined) continue;
      const payload = batch[i][1];
      // The listeners of now: one that a callback adds or ends meanwhile is not told this batch.
      const entries = { __proto__: null };
      let count = 0;
      for (let it = setValues(set), step = nextOf(it); !step.done; step = nextOf(it)) entries[count++] = step.value;
      for (let k = 0; k < count; k++) {
        try { entries[k].callback(payload); } catch (e) { logError(e); }
      }
    }
  };
  const api = freeze({
    invoke,
    listen,
    shell: freeze({ open: (url) => call({ __proto__: null, kind: 'shell.open', url: StringNow(url) }) }),
    notification: freeze({
      send: (options) => call({ __proto__: null, kind: 'notification.send',
        title: StringNow((options && options.title) || ''), body: StringNow((options && options.body) || '') }),
    }),
    firstPaint: () => call({ __proto__: null, kind: 'first_paint' }),
    __deliver: deliver,
  });
  defineProperty(window, 'kestrin', { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

// Replaces each occurrence of `what` and resumes the search just past the inserted text, so a
// replacement that itself contains `what` is never rescanned. For example, replacing "@A@" with
// "x@A@" in "@A@@A@" gives "x@A@@A@", then "x@A@x@A@", and then the search ends.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

// The token is filled in last, so its bytes are never scanned by an earlier pass: a token that
// happened to contain another placeholder stays as it is.
std::string bridge_script(std::string_view token) {
    // The handler name goes in unquoted because the script reads it as a property after
    // `messageHandlers.`, so it has to be a plain identifier.
    std::string script = replace_all(std::string(kScript), "@NAME@", kMessageHandlerName);
    // json(...).dump() gives a quoted and escaped string literal, so the script's fetch address
    // becomes that literal + '/answer/' + the encoded name.
    script = replace_all(std::move(script), "@ORIGIN@", nlohmann::json(std::string(kAppOrigin)).dump());
    script =
        replace_all(std::move(script), "@DEFLATED@", nlohmann::json(std::string(kDeflatedAnswerType)).dump());
    // Dumping the token as JSON makes it a string literal whatever characters it holds; nlohmann's
    // default handler throws on bytes that are not valid UTF-8.
    return replace_all(std::move(script), "@TOKEN@", nlohmann::json(std::string(token)).dump());
}

// Writes {"ok":true,"value":<value_json>} around the caller's buffer: the reserve covers the
// prefix and the closing brace, so the insert and the append need no further growth. "[1,2]"
// becomes {"ok":true,"value":[1,2]}.
std::string ok_envelope(std::string value_json) {
    constexpr std::string_view head = R"({"ok":true,"value":)";
    value_json.reserve(value_json.size() + head.size() + 1);
    value_json.insert(0, head);
    value_json += '}';
    return value_json;
}

// The script throws this error string as the call's rejection.
std::string error_envelope(std::string_view error_text) {
    nlohmann::json text = std::string(error_text);
    // The `replace` handler turns bytes that are not valid UTF-8 into U+FFFD instead of throwing,
    // and ensure_ascii false leaves other characters unescaped, so any text a command fails with
    // can be sent.
    return fmt::format(R"({{"ok":false,"error":{}}})",
                       text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The name is JSON-quoted here; the script URI-encodes it and fetches /answer/<name> from the app
// origin without caching.
std::string fetch_envelope(std::string_view name) {
    return fmt::format(R"({{"ok":true,"fetch":{}}})", nlohmann::json(std::string(name)).dump());
}

// `head_json` goes in unquoted and must be JSON text; the script passes it to the invoke's onHead
// callback, logs anything that callback throws, and then fetches the named answer.
std::string head_envelope(std::string_view name, std::string_view head_json) {
    return fmt::format(R"({{"ok":true,"fetch":{},"head":{}}})", nlohmann::json(std::string(name)).dump(),
                       head_json);
}

// Plain text, not JSON: a command named foo gives "Command foo not found".
std::string command_not_found(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

// Run in the page: the `window.kestrin &&` guard makes it do nothing where the script did not
// install the API (a subframe, or no message handler). `batch_json` is pasted in as script text,
// so it must be a JSON array of [name, payload] pairs, which `deliver` reads as batch[i][0] and
// batch[i][1].
std::string deliver_events_script(std::string_view batch_json) {
    return fmt::format("window.kestrin && window.kestrin.__deliver({});", batch_json);
}

}  // namespace kestrin::desktop
