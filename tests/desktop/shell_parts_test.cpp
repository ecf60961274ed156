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
#include "desktop/bridge_script.hpp"
#include "desktop/facilities.hpp"
#include "desktop/pending_events.hpp"
#include "fixtures/sandbox.hpp"

using namespace kestrin::desktop;
using nlohmann::json;

namespace {

TEST(AppScheme, MapsPagePathsToResourcesAndTypesAndRefusesEverythingElse) {
    struct Case {
        std::string path;
        std::optional<std::string> resource;
        std::string type;
    };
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
        ASSERT_EQ(asset.has_value(), c.resource.has_value()) << c.path;
        if (!asset) continue;
        EXPECT_EQ(asset->resource_path, *c.resource) << c.path;
        EXPECT_EQ(asset->mime_type, c.type) << c.path;
    }
}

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
    const auto refused = open_url("file:///etc/passwd");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "URL not allowed: file:///etc/passwd");
}

TEST(BridgeEnvelope, CarriesResultsAndErrorTextsUnchanged) {
    EXPECT_EQ(json::parse(ok_envelope(R"([{"id":"a"}])")),
              json::parse(R"({"ok":true,"value":[{"id":"a"}]})"));
    EXPECT_EQ(json::parse(ok_envelope("null")), json::parse(R"({"ok":true,"value":null})"));
    for (const std::string text : {"Failed to pause transfer: no \"such\" id", "línea\nzwei", ""}) {
        const auto envelope = json::parse(error_envelope(text));
        EXPECT_EQ(envelope["ok"], false);
        EXPECT_EQ(envelope["error"], text);
    }
    EXPECT_EQ(command_not_found("List_jobs"), "Command List_jobs not found");
    const std::string script = bridge_script("tok\"en");
    EXPECT_NE(script.find(R"("tok\"en")"), std::string::npos);
    EXPECT_NE(script.find("messageHandlers.kestrin"), std::string::npos);
}

PageEvent progress(const std::string& id, int bytes) {
    return {"transfer:progress", json{{"id", id}, {"bytes_transferred", bytes}}.dump()};
}

TEST(PendingEvents, KeepsTheLatestProgressPerTransferInPlaceAndEveryOtherEvent) {
    PendingEvents pending;
    for (const auto& e : {progress("a", 1), progress("b", 1), progress("a", 2)})
        pending.push(e.name, e.payload_json, true);
    pending.push("transfer:complete", R"({"id":"a","success":true})", true);
    pending.push("transfer:complete", R"({"id":"a","success":true})", true);
    pending.push("transfer:progress", progress("a", 3).payload_json, true);
    pending.push("update:check_requested", "null", true);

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
    pending.push("transfer:progress", progress("a", 4).payload_json, true);
    const auto later = pending.take(1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].name, "update:check_requested");
    EXPECT_EQ(pending.take(5).at(0).payload_json, progress("a", 4).payload_json);
}

TEST(PendingEvents, BoundsWhatWaitsByHoldingSendersOffTheMainThread) {
    PendingEvents pending(2);
    pending.push("transfer:complete", R"({"id":"a"})", true);
    pending.push("transfer:complete", R"({"id":"b"})", true);
    // Progress never waits: it takes one slot per transfer.
    for (int i = 0; i < 1000; ++i) pending.push("transfer:progress", progress("p", i).payload_json, true);
    EXPECT_EQ(pending.size(), 3u);
    // The main thread's own events are never held.
    pending.push("update:check_requested", "null", false);

    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        pending.push("transfer:complete", R"({"id":"c"})", true);
        sent = true;
    });
    EXPECT_FALSE(kestrin::testing::wait_until([&] { return sent.load(); }, std::chrono::milliseconds(200)));
    EXPECT_EQ(pending.take(2).size(), 2u);
    EXPECT_TRUE(kestrin::testing::wait_until([&] { return sent.load(); }));
    std::vector<std::string> rest;
    for (const auto& e : pending.take(10)) rest.push_back(e.payload_json);
    EXPECT_EQ(rest, (std::vector<std::string>{progress("p", 999).payload_json, "null", R"({"id":"c"})"}));
}

TEST(PendingEvents, ClosingReleasesWaitingSendersAndDropsLaterEvents) {
    PendingEvents pending(1);
    pending.push("transfer:complete", R"({"id":"a"})", true);
    std::atomic<bool> released{false};
    std::jthread sender([&] {
        pending.push("transfer:complete", R"({"id":"b"})", true);
        released = true;
    });
    pending.close();
    EXPECT_TRUE(kestrin::testing::wait_until([&] { return released.load(); }));
    pending.push("transfer:complete", R"({"id":"c"})", true);
    EXPECT_EQ(pending.size(), 0u);
}

}  // namespace
