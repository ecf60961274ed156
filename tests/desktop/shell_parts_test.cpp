// The shell's window-free parts: what the app scheme serves, which addresses count as the app's
// or may be opened, the bridge's envelopes, and how pending events gather for a busy page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_scheme.hpp"
#include "desktop/bridge_message.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/facilities.hpp"
#include "desktop/pending_events.hpp"
#include "fixtures/sandbox.hpp"

using namespace kestrin::desktop;
using nlohmann::json;

namespace {

// resolve_asset gives a resource under the web prefix plus a type taken from the extension, or
// nothing. Refused are "." and ".." segments, empty segments, a trailing slash, percent-escaped
// dots, backslashes and any path without a leading slash.
TEST(AppScheme, MapsPagePathsToResourcesAndTypesAndRefusesEverythingElse) {
    struct Case {
        std::string path;
        std::optional<std::string> resource;
        std::string type;
    };
    // For example "/assets/index-C9ekkf2y.js" maps to
    // "/com/kestrin/agent/web/assets/index-C9ekkf2y.js" as text/javascript, while an unknown
    // extension such as ".bin" still resolves, as application/octet-stream.
    const std::vector<Case> cases = {
        {"/", "/com/kestrin/agent/web/index.html", "text/html"},
        {"", "/com/kestrin/agent/web/index.html", "text/html"},
        {"/index.html", "/com/kestrin/agent/web/index.html", "text/html"},
        {"/assets/index-C9ekkf2y.js", "/com/kestrin/agent/web/assets/index-C9ekkf2y.js", "text/javascript"},
        {"/assets/style-DIh-P3jE.css", "/com/kestrin/agent/web/assets/style-DIh-P3jE.css", "text/css"},
        {"/favicon.svg", "/com/kestrin/agent/web/favicon.svg", "image/svg+xml"},
        {"/assets/data.bin", "/com/kestrin/agent/web/assets/data.bin", "application/octet-stream"},
        {"/../icons/32x32.png", std::nullopt, ""},
        {"/assets/../../x", std::nullopt, ""},
        {"/assets/./index.js", std::nullopt, ""},
        {"/assets//index.js", std::nullopt, ""},
        {"/assets/", std::nullopt, ""},
        {"/%2e%2e/x", std::nullopt, ""},
        {"/a\\b", std::nullopt, ""},
        {"index.html", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto asset = resolve_asset(c.path);
        // ASSERT stops the test at a mismatch, since the next lines dereference both optionals and
        // one of them would be empty.
        ASSERT_EQ(asset.has_value(), c.resource.has_value()) << c.path;
        // Refused paths leave nothing to compare; their empty type column is never read.
        if (!asset) continue;
        EXPECT_EQ(asset->resource_path, *c.resource) << c.path;
        EXPECT_EQ(asset->mime_type, c.type) << c.path;
    }
}

// Only scheme kestrin with host exactly "app" counts; user info, a port, another host or another
// scheme all fail, while a query and a fragment are allowed.
TEST(AppScheme, OnlyTheAppsOwnAddressesCountAsTheApp) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"kestrin://app/index.html", true},
        {"kestrin://app/assets/index.js?x=1#top", true},
        {"kestrin://app/", true},
        {"kestrin://other/index.html", false},
        {"kestrin://user@app/index.html", false},
        {"kestrin://app:80/index.html", false},
        {"http://app/index.html", false},
        {"http://127.0.0.1:8080/", false},
        {"file:///etc/passwd", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(is_app_uri(uri), expected) << uri;
}

// Only http, https and mailto open, with the scheme matched regardless of case, and a scheme with
// nothing after it is refused.
TEST(ShellFacility, OpensOnlyWebLinksAndMailAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/docs", true},
        {"http://example.com", true},
        {"mailto:support@example.com", true},
        {"HTTPS://example.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"kestrin://app/index.html", false},
        {"ftp://example.com/file", false},
        {"https://", false},
        {"mailto:", false},
        {"/usr/bin/xterm", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(is_openable_url(url), expected) << url;
    // open_url applies the same rule first, and a refused URL comes back as an error whose text
    // names the URL.
    const auto refused = open_url("file:///etc/passwd");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "URL not allowed: file:///etc/passwd");
}

// Both sides are parsed before comparing, so key order and spacing in the envelope do not matter,
// only its content.
TEST(BridgeEnvelope, CarriesResultsAndErrorTextsUnchanged) {
    EXPECT_EQ(json::parse(ok_envelope(R"([{"id":"a"}])")),
              json::parse(R"({"ok":true,"value":[{"id":"a"}]})"));
    EXPECT_EQ(json::parse(ok_envelope("null")), json::parse(R"({"ok":true,"value":null})"));
    // Quotes, non-ASCII letters, a newline and the empty string must all survive the envelope, so
    // error_envelope has to escape the text rather than paste it in.
    for (const std::string text : {"Failed to pause transfer: no \"such\" id", "línea\nzwei", ""}) {
        const auto envelope = json::parse(error_envelope(text));
        EXPECT_EQ(envelope["ok"], false);
        EXPECT_EQ(envelope["error"], text);
    }
    // The name is kept exactly as given, capital letter included.
    EXPECT_EQ(command_not_found("List_jobs"), "Command List_jobs not found");
    // The token is embedded as a JSON string literal, so its quote must appear escaped; the script
    // also has to refer to messageHandlers.kestrin.
    const std::string script = bridge_script("tok\"en");
    EXPECT_NE(script.find(R"("tok\"en")"), std::string::npos);
    EXPECT_NE(script.find("messageHandlers.kestrin"), std::string::npos);
}

// A message as the shell learns of it. The reading of WebKit's own values is covered through
// the real window.
RawMessage text_message(const std::string& text) {
    // Builds a message shaped as plain text, its length taken from the byte count of the text.
    RawMessage m;
    m.shape = RawMessage::Shape::text;
    m.head_length = text.size();
    // The lambda captures its own copy of the text, so the message stays usable after the argument
    // is gone.
    m.head_text = [text] { return text; };
    return m;
}

// Same head, but shaped as parts; the argument fields are set only when args are given, so without
// them m.args keeps its default.
RawMessage parts(const std::string& head, std::optional<std::string> args = std::nullopt) {
    RawMessage m = text_message(head);
    m.shape = RawMessage::Shape::parts;
    if (args) {
        m.args = RawMessage::Args::text;
        m.args_length = args->size();
        m.args_text = [args] { return *args; };
    }
    return m;
}

// Prefixes the token "tok" that the routing calls below expect: head(R"("kind":"first_paint")")
// gives {"token":"tok","kind":"first_paint"}.
std::string head(const std::string& fields) {
    return R"({"token":"tok",)" + fields + "}";
}

// Only a parts message whose head is an object, with the expected string token and a known string
// kind, is routed; the command name is still taken from a readable head even when it is refused,
// so the error can name it.
TEST(BridgeMessage, RoutesOnlyTheAppsMessagesAndRefusesEveryOtherShapeByName) {
    using Kind = BridgeRequest::Kind;
    struct Case {
        std::string label;
        RawMessage message;
        Kind kind;
        std::string command;
        std::string args_json;
        std::string error;  // of a refused message
    };
    // 48,000 opening brackets and then as many closing ones form valid JSON nested 48,000 deep;
    // the case expects the whole head refused, with no command read from it.
    const std::string deep = std::string(48'000, '[') + std::string(48'000, ']');
    RawMessage args_no_text = parts(head(R"("kind":"invoke","command":"get_setting")"));
    // Arguments marked as another shape than text refuse the message, but the command is still
    // named.
    args_no_text.args = RawMessage::Args::other;
    RawMessage too_long = parts(head(R"("kind":"invoke","command":"get_setting")"), "{}");
    // Only the stated length changes, not the text, so the check must go by args_length; args at
    // exactly kMaxMessageLength already count as too long here.
    too_long.args_length = kMaxMessageLength;
    RawMessage head_too_long = parts(head(R"("kind":"invoke","command":"get_setting")"));
    // A head past the limit is refused before its command is read, so the error carries an empty
    // name.
    head_too_long.head_length = kMaxMessageLength + 1;
    const std::vector<Case> cases = {
        {"a command", parts(head(R"("kind":"invoke","command":"get_setting")"), R"({"key":"a"})"),
         Kind::invoke, "get_setting", R"({"key":"a"})", ""},
        {"a command without arguments", parts(head(R"("kind":"invoke","command":"list_jobs")")), Kind::invoke,
         "list_jobs", "", ""},
        // The shell hands the arguments on as they came; the command's own task reads them.
        {"arguments are not read", parts(head(R"("kind":"invoke","command":"get_setting")"), R"([{"key":)"),
         Kind::invoke, "get_setting", R"([{"key":)", ""},
        {"a lone surrogate in the name",
         parts(head(R"("kind":"invoke","command":"get_\ud800setting")"), "{}"), Kind::invoke,
         "get_\xEF\xBF\xBDsetting", "{}", ""},
        {"a plain string names its command",
         text_message(R"({"kind":"invoke","command":"list_jobs","args":{}})"), Kind::refused, "list_jobs", "",
         "Command list_jobs not found"},
        {"a plain string that is no JSON", text_message("list_jobs"), Kind::refused, "", "",
         "Command  not found"},
        {"neither parts nor a string", RawMessage{}, Kind::refused, "", "", "Command  not found"},
        {"no head", parts(""), Kind::refused, "", "", "Command  not found"},
        {"a numeric token", parts(R"({"token":5,"kind":"invoke","command":"list_jobs"})", "{}"),
         Kind::refused, "list_jobs", "", "Command list_jobs not found"},
        {"no token", parts(R"({"kind":"invoke","command":"list_jobs"})", "{}"), Kind::refused, "list_jobs",
         "", "Command list_jobs not found"},
        {"another token", parts(R"({"token":"toke","kind":"invoke","command":"list_jobs"})"), Kind::refused,
         "list_jobs", "", "Command list_jobs not found"},
        {"a numeric kind", parts(head(R"("kind":5,"command":"list_jobs")"), "{}"), Kind::refused, "list_jobs",
         "", "Command list_jobs not found"},
        {"an unknown kind", parts(head(R"("kind":"eval","command":"list_jobs")")), Kind::refused, "list_jobs",
         "", "Command list_jobs not found"},
        {"a numeric command", parts(head(R"("kind":"invoke","command":5)"), "{}"), Kind::invoke, "", "{}",
         ""},
        {"arguments that are no text", args_no_text, Kind::refused, "get_setting", "",
         "Command get_setting not found"},
        {"a head that is no object", parts(R"(["tok","invoke","list_jobs"])"), Kind::refused, "", "",
         "Command  not found"},
        {"a head nested past the guard", parts(head(R"("kind":"invoke","command":"list_jobs","x":)" + deep)),
         Kind::refused, "", "", "Command  not found"},
        {"too long", too_long, Kind::refused, "get_setting", "", message_too_long("get_setting")},
        {"a head too long", head_too_long, Kind::refused, "", "", message_too_long("")},
        {"a link", parts(head(R"("kind":"shell.open","url":"https://example.org/")")), Kind::open_url, "", "",
         ""},
        {"the first paint", parts(head(R"("kind":"first_paint")")), Kind::first_paint, "", "", ""},
    };
    for (const auto& c : cases) {
        // Every case is checked against the token "tok" with the page counted as the app's.
        const auto r = route_bridge_message(c.message, "tok", true);
        EXPECT_EQ(r.kind, c.kind) << c.label;
        EXPECT_EQ(r.command, c.command) << c.label;
        EXPECT_EQ(r.args_json, c.args_json) << c.label;
        EXPECT_EQ(r.error, c.error) << c.label;
    }
    // The refusal text names the command and states the limit of 1048576 characters.
    EXPECT_EQ(message_too_long("get_setting"),
              "invalid args `args` for command `get_setting`: the message is longer than 1048576 characters");

    // The fields of the facilities; and nothing is routed for a page that is not the app's.
    const auto note = route_bridge_message(
        parts(head(R"("kind":"notification.send","title":"T","body":"B")")), "tok", true);
    // A notification carries its title and body fields; a link carries its url.
    EXPECT_EQ(note.kind, Kind::notify);
    EXPECT_EQ(note.title + "|" + note.body, "T|B");
    EXPECT_EQ(
        route_bridge_message(parts(head(R"("kind":"shell.open","url":"https://a.example/")")), "tok", true)
            .url,
        "https://a.example/");
    // A message that would be routed for the app's page is refused once the page flag is false,
    // with the same not-found error.
    const auto elsewhere =
        route_bridge_message(parts(head(R"("kind":"invoke","command":"list_jobs")")), "tok", false);
    EXPECT_EQ(elsewhere.kind, Kind::refused);
    EXPECT_EQ(elsewhere.error, "Command list_jobs not found");
}

// A progress event whose payload is the JSON text of an object with the id and bytes_transferred.
PageEvent progress(const std::string& id, int bytes) {
    return {"transfer:progress", json{{"id", id}, {"bytes_transferred", bytes}}.dump()};
}

// Trace: a1, b1, a2 give two slots with a at 2; two equal completes are both kept; a3 again
// overwrites a's first slot; the update goes last, so take yields five events.
TEST(PendingEvents, KeepsTheLatestProgressPerTransferInPlaceAndEveryOtherEvent) {
    PendingEvents pending;
    for (const auto& [id, bytes] : {std::pair{"a", 1}, {"b", 1}, {"a", 2}})
        pending.push_progress(id, progress(id, bytes).payload_json);
    pending.push("transfer:complete", R"({"id":"a","success":true})", true);
    pending.push("transfer:complete", R"({"id":"a","success":true})", true);
    pending.push_progress("a", progress("a", 3).payload_json);
    pending.push("update:check_requested", "null", true);

    // take(n) removes up to n events from the front in queue order.
    const auto events = pending.take(100);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : events) got.emplace_back(e.name, e.payload_json);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"transfer:progress", progress("a", 3).payload_json},
        {"transfer:progress", progress("b", 1).payload_json},
        {"transfer:complete", R"({"id":"a","success":true})"},
        {"transfer:complete", R"({"id":"a","success":true})"},
        {"update:check_requested", "null"},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(pending.size(), 0u);

    // Once taken, a new progress of the same transfer queues afresh, behind what came before.
    pending.push("update:check_requested", "null", true);
    pending.push_progress("a", progress("a", 4).payload_json);
    const auto later = pending.take(1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].name, "update:check_requested");
    // at(0) throws on an empty result, so this also checks that a's progress was still waiting.
    EXPECT_EQ(pending.take(5).at(0).payload_json, progress("a", 4).payload_json);
}

// The merge key is the id argument: two pushes under "a" with b's payloads share one slot (b2
// replaces b1), and "b" gets its own; the unreadable payload pushed through push comes out as
// "null".
TEST(PendingEvents, ProgressIsMergedByTheIdItCameWithAndOtherPayloadsAreChecked) {
    PendingEvents pending;
    // The id travels with the event: the payload is the emitter's own text and is not read.
    pending.push_progress("a", progress("b", 1).payload_json);
    pending.push_progress("a", progress("b", 2).payload_json);
    pending.push_progress("b", progress("b", 3).payload_json);
    // A progress pushed as any other event is checked, kept, and replaces nothing.
    pending.push("transfer:progress", progress("a", 4).payload_json, true);
    pending.push("transfer:progress", "{no json", true);
    std::vector<std::string> got;
    for (const auto& e : pending.take(10)) got.push_back(e.payload_json);
    EXPECT_EQ(got, (std::vector<std::string>{progress("b", 2).payload_json, progress("b", 3).payload_json,
                                             progress("a", 4).payload_json, "null"}));
}

TEST(PendingEvents, BoundsWhatWaitsByHoldingSendersOffTheMainThread) {
    // A bound of 2: two completes fill it, and 1000 progress pushes for "p" still add just one
    // slot, giving 3.
    PendingEvents pending(2);
    pending.push("transfer:complete", R"({"id":"a"})", true);
    pending.push("transfer:complete", R"({"id":"b"})", true);
    // Progress never waits: it takes one slot per transfer.
    for (int i = 0; i < 1000; ++i) pending.push_progress("p", progress("p", i).payload_json);
    EXPECT_EQ(pending.size(), 3u);
    // The main thread's own events are never held.
    pending.push("update:check_requested", "null", false);

    std::atomic<bool> sent{false};
    // The jthread is declared after pending, so it is joined before pending is destroyed.
    std::jthread sender([&] {
        pending.push("transfer:complete", R"({"id":"c"})", true);
        sent = true;
    });
    // Once the sender is seen waiting, its event has not gone in.
    ASSERT_TRUE(kestrin::testing::wait_until([&] { return pending.waiting_senders() == 1; }))
        << "the sender was not held";
    // While the sender waits its push has not returned and its event has not been added, so size
    // stays at the earlier 4.
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(pending.size(), 4u);
    // Taking the two oldest lets the held sender through, and its event goes in behind the
    // progress and the update that were still waiting.
    EXPECT_EQ(pending.take(2).size(), 2u);
    EXPECT_TRUE(kestrin::testing::wait_until([&] { return sent.load(); }));
    std::vector<std::string> rest;
    for (const auto& e : pending.take(10)) rest.push_back(e.payload_json);
    EXPECT_EQ(rest, (std::vector<std::string>{progress("p", 999).payload_json, "null", R"({"id":"c"})"}));
}

TEST(PendingEvents, ClosingReleasesWaitingSendersAndDropsLaterEvents) {
    // A bound of 1, filled by the first complete, so the next push from the other thread is held.
    PendingEvents pending(1);
    pending.push("transfer:complete", R"({"id":"a"})", true);
    std::atomic<bool> released{false};
    std::jthread sender([&] {
        pending.push("transfer:complete", R"({"id":"b"})", true);
        released = true;
    });
    ASSERT_TRUE(kestrin::testing::wait_until([&] { return pending.waiting_senders() == 1; }));
    // close must wake the held sender; a size of 0 afterwards shows that the waiting event, the
    // released one and the later push all end up dropped.
    pending.close();
    EXPECT_TRUE(kestrin::testing::wait_until([&] { return released.load(); }));
    pending.push("transfer:complete", R"({"id":"c"})", true);
    EXPECT_EQ(pending.size(), 0u);
}

}  // namespace
