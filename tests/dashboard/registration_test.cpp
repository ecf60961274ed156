/*
 * Drives a DashboardClient against an in-process FakeDashboard to pin down the wire format and
 * outcomes of agent registration, heartbeats, and the job and trigger polls. Each fixture builds
 * clients from registered_config(dash) and quick_options(sleeper), so requests land on the fake
 * server and any retry wait is recorded instead of slept. Tests script Reply values to replace the
 * fake's default answers, then read dash.requests() for method, target, headers and body, and
 * LogCapture for exact log lines. An empty sleeper.waits() shows that no retry was attempted.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "dashboard/client.hpp"
#include "dashboard/payloads.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "platform/host.hpp"
#include "support.hpp"

namespace kestrin::dashboard::test {
namespace {

using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using nlohmann::json;

// Holds one fake server and one recording sleeper per test. Every client a test creates shares
// them, so request counts and recorded waits add up across all clients in that test.
class Registration : public ::testing::Test {
  protected:
    FakeDashboard dash;
    RecordingSleeper sleeper;

    // Builds a client pointed at the fake server with the given customer key and enabled flag.
    // Passing std::nullopt for the key tests the absent-key path, and passing false for enabled
    // closes the gate.
    DashboardClient client(std::optional<std::string> key = "cust-1", bool enabled = true) {
        DashboardConfig c = registered_config(dash);
        c.api_key = std::move(key);
        c.enabled = enabled;
        return make_client(c, quick_options(sleeper));
    }
};

TEST_F(Registration, SendsTheExactRequestAndStoresTheIdentity) {
    // Capture starts before the client is built, so messages logged while the client is being
    // created are also recorded, such as the first INFO line checked below.
    LogCapture logs;
    auto c = client();
    const auto creds = c.register_agent();
    ASSERT_TRUE(creds) << creds.error();
    EXPECT_EQ(creds->agent_id, kestrin::testing::kDefaultAgentId);
    EXPECT_EQ(creds->api_key, kestrin::testing::kDefaultApiKey);
    // register_agent stores the returned agent id on the client. poll_config needs that id, as
    // ConfigPollNeedsAnAgentIdentifierAndAnOpenGate shows.
    EXPECT_EQ(c.agent_id(), std::optional<std::string>(kestrin::testing::kDefaultAgentId));

    const auto reqs = dash.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/agents/register");
    // Registration is the call that obtains a key, so it carries no X-API-Key header.
    EXPECT_FALSE(reqs[0].has_header("X-API-Key"));
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // Keys appear in sorted order. The name is the host name with its dots turned into dashes,
    // after a kestrin-agent- prefix. The doubled braces are fmt escapes for literal braces.
    EXPECT_EQ(reqs[0].body,
              fmt::format(R"({{"customerIdentifier":"cust-1","hostname":"build.example.org",)"
                          R"("name":"kestrin-agent-build-example-org","os":"linux","version":"{}"}})",
                          agent_version()));
    const auto infos = logs.messages(kTarget, "INFO");
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0], "Creating HTTP client without mTLS");
    EXPECT_EQ(infos[1], "Registering agent with dashboard at " + dash.url() + "/api/agents/register");
    EXPECT_EQ(infos[2],
              "Agent registered successfully: agent_id=agent-1, name=kestrin-agent-build-example-org");
    // Neither the customer key nor the returned API key may appear in any log line.
    EXPECT_FALSE(logs.contains("cust-1"));
    EXPECT_FALSE(logs.contains("agent-key-1"));
}

TEST_F(Registration, WithoutAKeySendsAnEmptyCustomerIdentifier) {
    // An absent key is sent as an empty string, not as null and not as an omitted field.
    auto c = client(std::nullopt);
    ASSERT_TRUE(c.register_agent());
    EXPECT_EQ(dash.requests().at(0).json()["customerIdentifier"], "");
}

TEST_F(Registration, UsesTheMachinesHostNameByDefault) {
    DashboardConfig cfg = registered_config(dash);
    ClientOptions opts = quick_options(sleeper);
    // Clearing the override makes the client fall back to platform::host_name().
    opts.host_name.reset();
    auto c = make_client(cfg, opts);
    ASSERT_TRUE(c.register_agent());
    const auto body = dash.requests().at(0).json();
    std::string dashed = platform::host_name();
    // The expected name is derived the same way: dots become dashes, so build.example.org gives
    // kestrin-agent-build-example-org.
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    EXPECT_EQ(body["hostname"], platform::host_name());
    EXPECT_EQ(body["name"], "kestrin-agent-" + dashed);
}

TEST_F(Registration, HostNameThatIsNotUtf8IsReplacedNotThrown) {
    ClientOptions opts = quick_options(sleeper);
    // A lone 0xff byte is never valid UTF-8, so the client must replace it instead of letting JSON
    // serialisation throw.
    opts.host_name = std::string("bad\xff.host");
    auto c = make_client(registered_config(dash), opts);
    ASSERT_TRUE(c.register_agent());
    const auto body = dash.requests().at(0).json();
    // The bad byte becomes the UTF-8 encoding of U+FFFD in both fields. In the derived name, the
    // dot still turns into a dash.
    EXPECT_EQ(body["hostname"], "bad\xEF\xBF\xBD.host");
    EXPECT_EQ(body["name"], "kestrin-agent-bad\xEF\xBF\xBD-host");
}

TEST_F(Registration, TrailingSlashInTheBaseUrlIsKept) {
    DashboardConfig cfg = registered_config(dash);
    // The path is appended to the base URL exactly as written, with no slash normalisation, so the
    // request target gains a doubled slash.
    cfg.url += "/";
    auto c = make_client(cfg, quick_options(sleeper));
    ASSERT_TRUE(c.register_agent());
    EXPECT_EQ(dash.requests().at(0).target, "//api/agents/register");
}

TEST_F(Registration, DisabledSendsNothing) {
    // With the gate closed, registration fails up front and sends no request. Heartbeat and the
    // polls instead succeed silently in that state.
    auto c = client("cust-1", false);
    EXPECT_EQ(c.register_agent().error(), "Dashboard connection is not enabled");
    EXPECT_EQ(dash.request_count(), 0u);
}

TEST_F(Registration, EveryFailedAnswerHasItsText) {
    // Pairs a scripted reply with the exact error message register_agent must return for it. A
    // non-2xx status reports its code, reason phrase and body. A 2xx reply fails at whichever
    // check it breaks: success, then apiKey, then agent.id.
    struct Case {
        Reply reply;
        std::string error;
    } cases[] = {
        {Reply::text(500, "boom"), "Registration failed: 500 Internal Server Error - boom"},
        {Reply::text(500, ""), "Registration failed: 500 Internal Server Error - "},
        {Reply::json(401, {{"success", false}}),
         R"(Registration failed: 401 Unauthorized - {"success":false})"},
        {Reply::text(404, "bad\xff"), "Registration failed: 404 Not Found - bad\xEF\xBF\xBD"},
        {Reply::text(599, "x"), "Registration failed: 599 <unknown status code> - x"},
        {Reply::text(301, "").with_header("Location", "http://127.0.0.1:1/elsewhere"),
         "Registration failed: 301 Moved Permanently - "},
        {Reply::json(200, {{"success", "true"}, {"data", {{"apiKey", "k"}, {"agent", {{"id", "a"}}}}}}),
         "Registration failed: Unknown error"},
        {Reply::json(200, {{"success", false}, {"error", "bad customer"}}),
         "Registration failed: bad customer"},
        {Reply::json(200, {{"success", false}, {"error", 42}}), "Registration failed: Unknown error"},
        {Reply::json(200, {{"error", "x"}}), "Registration failed: x"},
        {Reply::json(200, json::array()), "Registration failed: Unknown error"},
        {Reply::envelope({{"agent", {{"id", "a"}}}}), "Missing apiKey in response"},
        {Reply::envelope({{"apiKey", 5}, {"agent", {{"id", "a"}}}}), "Missing apiKey in response"},
        {Reply::envelope({{"apiKey", "k"}}), "Missing agent.id in response"},
        {Reply::envelope({{"apiKey", "k"}, {"agent", "a"}}), "Missing agent.id in response"},
        {Reply::envelope({{"apiKey", "k"}, {"agent", {{"id", nullptr}}}}), "Missing agent.id in response"},
    };
    // Notable cases: a 599 gets a placeholder reason phrase, and a 301 is reported rather than
    // followed. A string "true" in success or a non-string error falls back to Unknown error,
    // while a missing success with a string error still reports that error.
    for (auto& c : cases) {
        // Requests from the previous case are cleared so that the count check below sees only this
        // case's request.
        dash.clear_requests();
        dash.script("POST", "/api/agents/register", {c.reply});
        auto cl = client();
        // Seeding a prior agent id shows that a failed registration leaves the stored identity
        // untouched.
        cl = std::move(cl).with_agent_id("before");
        const auto r = cl.register_agent();
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(cl.agent_id(), std::optional<std::string>("before")) << c.error;
        EXPECT_EQ(dash.request_count(), 1u) << c.error;  // an HTTP status is never retried
    }
    // The sleeper is shared by all cases, so an empty record means none of them waited to retry.
    EXPECT_TRUE(sleeper.waits().empty());
}

TEST_F(Registration, UnreadableBodyOfAFailedAnswerCountsAsEmpty) {
    // The reply's head arrives but its body stalls, so the client cannot finish reading the failed
    // answer's text.
    dash.script("POST", "/api/agents/register", {Reply::stalled_body(500, "boom boom", 4)});
    // The head must arrive within the time-out, also on a busy machine.
    auto c = make_client(registered_config(dash), quick_options(sleeper, 3s));
    // The unread body contributes nothing after the dash, and the request is still sent only once.
    EXPECT_EQ(c.register_agent().error(), "Registration failed: 500 Internal Server Error - ");
    EXPECT_EQ(dash.request_count(), 1u);
}

TEST_F(Registration, BodyThatIsNotJsonIsAParseFailure) {
    // A 2xx body that is not JSON reports the JSON parser's own exception text after the prefix.
    dash.script("POST", "/api/agents/register", {Reply::text(200, "not json")});
    const auto r = client().register_agent();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to parse response: [json.exception.parse_error.101]"))
        << r.error();
}

TEST_F(Registration, SelfRegisterBuildsAClientAndRegisters) {
    DashboardConfig cfg = registered_config(dash);
    // create_client_and_register builds the client and registers in one step. Build and gate
    // errors come back as plain strings.
    const auto creds = create_client_and_register(cfg, quick_options(sleeper));
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->agent_id, "agent-1");

    cfg.enabled = false;
    EXPECT_EQ(create_client_and_register(cfg, quick_options(sleeper)).error(),
              "Dashboard connection is not enabled");
    ClientOptions bad = quick_options(sleeper);
    // A CA file that cannot be read makes the client build fail, so no registration is attempted.
    bad.ca_file = "/nonexistent/ca.pem";
    EXPECT_EQ(create_client_and_register(registered_config(dash), bad).error(),
              "Failed to build HTTP client: cannot read CA file /nonexistent/ca.pem");
}

// Reuses the Registration fixture's fake server, sleeper and client builder.
class Heartbeat : public Registration {};

TEST_F(Heartbeat, SendsStatusAndAddress) {
    LogCapture logs({kTarget});
    auto c = make_client(registered_config(dash), quick_options(sleeper));
    ASSERT_TRUE(c.heartbeat({"online", "127.0.0.1"}));
    // An absent address is serialised as JSON null rather than left out of the body.
    ASSERT_TRUE(c.heartbeat({"online", std::nullopt}));
    const auto reqs = dash.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/agents/heartbeat");
    // Heartbeats authenticate with the key from registered_config.
    EXPECT_EQ(reqs[0].header("X-API-Key"), kKey);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"ipAddress":"127.0.0.1","status":"online"})");
    EXPECT_EQ(reqs[1].body, R"({"ipAddress":null,"status":"online"})");
    const auto debug = logs.messages(kTarget, "DEBUG");
    // Each heartbeat logs two DEBUG lines, one before sending and one on success, so two
    // heartbeats give four lines.
    ASSERT_EQ(debug.size(), 4u);
    EXPECT_EQ(debug[0], "Sending heartbeat to " + dash.url() + "/api/agents/heartbeat");
    EXPECT_EQ(debug[1], "Heartbeat sent successfully");
    EXPECT_FALSE(logs.contains(kKey));
}

TEST_F(Heartbeat, GateClosedSucceedsWithoutSending) {
    // An empty key, an absent key and a disabled config each close the gate. In each case,
    // heartbeat reports success without contacting the server.
    for (auto [key, enabled] :
         {std::pair<std::optional<std::string>, bool>{"", true}, {std::nullopt, true}, {kKey, false}}) {
        DashboardConfig cfg = registered_config(dash);
        cfg.api_key = key;
        cfg.enabled = enabled;
        auto c = make_client(cfg, quick_options(sleeper));
        EXPECT_TRUE(c.heartbeat({"online", "127.0.0.1"}));
    }
    EXPECT_EQ(dash.request_count(), 0u);
}

TEST_F(Heartbeat, FailedStatusesAreReportedOnce) {
    // A 401 gets its own error and a hint to re-register. Other non-2xx statuses, a redirect
    // included, report the status. Each failure is warned exactly once and is not retried.
    struct Case {
        int status;
        std::string error;
        std::string warn;
    } cases[] = {
        {401, "Unauthorized - invalid API key", "Heartbeat unauthorized - may need to re-register"},
        {500, "Heartbeat failed: 500 Internal Server Error", "Heartbeat failed: 500 Internal Server Error"},
        {404, "Heartbeat failed: 404 Not Found", "Heartbeat failed: 404 Not Found"},
        {302, "Heartbeat failed: 302 Found", "Heartbeat failed: 302 Found"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        dash.clear_requests();
        dash.script(
            "POST", "/api/agents/heartbeat",
            {Reply::text(c.status, "").with_header("Location", dash.url() + "/api/agents/heartbeat")});
        auto cl = make_client(registered_config(dash), quick_options(sleeper));
        EXPECT_EQ(cl.heartbeat({"online", "127.0.0.1"}).error(), c.error);
        EXPECT_EQ(logs.messages(kTarget, "WARN"), std::vector<std::string>{c.warn});
        EXPECT_EQ(dash.request_count(), 1u) << c.status;
    }
    EXPECT_TRUE(sleeper.waits().empty());
}

TEST_F(Heartbeat, DoesNotWaitForABodyItNeverReads) {
    // The reply sends a 200 head and then never finishes its body.
    dash.script("POST", "/api/agents/heartbeat", {Reply::stalled_body(200)});
    // A wait for the body would last until the request's time-out, past the bound below.
    auto c = make_client(registered_config(dash), quick_options(sleeper, 10min));
    // Runs the heartbeat on another thread so the bounded wait below can detect a hang instead of
    // blocking the test.
    auto sent = std::async(std::launch::async, [&] { return c.heartbeat({"online", "127.0.0.1"}); });
    // Sixty seconds is far under the ten-minute request time-out, so being ready here shows the
    // client returned once the head arrived.
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready) << "it waited for the body";
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(dash.request_count(), 1u);
}

class Polls : public Registration {
  protected:
    // The client already holds agent id agent-1, which the config poll puts in its request path.
    DashboardClient polling_client() {
        return make_client(registered_config(dash), quick_options(sleeper)).with_agent_id("agent-1");
    }
};

// A job record with every field the parser needs. Tests erase one field to make an entry
// unreadable.
json job(const char* id) {
    return {{"id", id},       {"name", "n"},         {"schedule", "* * * * *"},
            {"source", "/s"}, {"destination", "/d"}, {"protocol", "local"},
            {"enabled", true}};
}

// A trigger record with all required fields; the id doubles as the name.
json trigger(const char* id) {
    return {{"id", id},          {"name", id},           {"watchPath", "/w"},   {"globPattern", "*"},
            {"recursive", true}, {"debounceSeconds", 1}, {"destination", "/d"}, {"protocol", "local"}};
}

TEST_F(Polls, ConfigPollKeepsTheJobsThatRead) {
    LogCapture logs({kTarget});
    json broken = job("j2");
    // Without protocol this job fails to parse. The poll drops it and keeps the others in their
    // order.
    broken.erase("protocol");
    dash.script("GET", "/api/jobs/agent/agent-1",
                {Reply::envelope({{"jobs", {job("j1"), broken, job("j3")}}})});
    auto c = polling_client();
    const auto jobs = c.poll_config();
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 2u);
    EXPECT_EQ((*jobs)[0].id, "j1");
    EXPECT_EQ((*jobs)[1].id, "j3");

    const auto reqs = dash.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("X-API-Key"), kKey);
    // A GET carries no body, so no Content-Type is sent.
    EXPECT_FALSE(reqs[0].has_header("Content-Type"));
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(logs.messages(kTarget, "DEBUG"),
              std::vector<std::string>{"Polling for config updates from " + dash.url() +
                                       "/api/jobs/agent/agent-1"});
}

TEST_F(Polls, ConfigPollOutcomes) {
    struct Case {
        Reply reply;
        std::expected<std::size_t, std::string> outcome;  // job count or error
    } cases[] = {
        {Reply::json(401, {{"success", false}}), std::unexpected("Unauthorized - invalid API key")},
        {Reply::text(503, "busy"), std::unexpected("Config poll failed: 503 Service Unavailable")},
        {Reply::json(200, {{"success", false}}), std::unexpected("Config poll failed: Unknown error")},
        {Reply::json(200, {{"success", false}, {"error", "nope"}}),
         std::unexpected("Config poll failed: nope")},
        {Reply::envelope(json::object()), 0u},
        {Reply::envelope({{"jobs", {{"a", job("j1")}}}}), 0u},
        {Reply::json(200, {{"success", true}}), 0u},
        {Reply::envelope({{"jobs", {job("j1")}}}), 1u},
    };
    // A 401 or any other bad status fails without body text. A success false falls back to Unknown
    // error unless an error string is given. A missing or non-array jobs field, including an
    // object keyed by name, yields zero jobs.
    for (auto& c : cases) {
        LogCapture logs;
        dash.clear_requests();
        dash.script("GET", "/api/jobs/agent/agent-1", {c.reply});
        const auto r = polling_client().poll_config();
        if (c.outcome) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), *c.outcome);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.outcome.error());
        }
        // Config poll failures are returned without a warning, unlike heartbeat and trigger poll
        // failures.
        EXPECT_TRUE(logs.messages(kTarget, "WARN").empty());
        EXPECT_EQ(dash.request_count(), 1u);
    }
}

TEST_F(Polls, ConfigPollNeedsAnAgentIdentifierAndAnOpenGate) {
    auto c = make_client(registered_config(dash), quick_options(sleeper));
    // The gate is open but no agent id is set, so the poll fails before sending.
    EXPECT_EQ(c.poll_config().error(), "Agent not registered");
    DashboardConfig off = registered_config(dash);
    // An empty key closes the gate.
    off.api_key = "";
    auto closed = make_client(off, quick_options(sleeper));  // closed gate wins over a missing identifier
    const auto r = closed.poll_config();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(dash.request_count(), 0u);
}

TEST_F(Polls, StalledBodyEndsInAParseFailureWithoutARetry) {
    dash.script("GET", "/api/jobs/agent/agent-1",
                {Reply::stalled_body(200, R"({"success":true,"data":{"jobs":[]}})")});
    // The head must arrive within the time-out, also on a busy machine.
    auto c = make_client(registered_config(dash), quick_options(sleeper, 3s)).with_agent_id("agent-1");
    const auto r = c.poll_config();
    ASSERT_FALSE(r);
    // The body read times out and is reported as a parse failure, with the transport's time-out
    // text after the prefix.
    EXPECT_TRUE(r.error().starts_with("Failed to parse response: Operation timed out after ")) << r.error();
    EXPECT_EQ(dash.request_count(), 1u);
    // The time-out is not retried.
    EXPECT_TRUE(sleeper.waits().empty());
}

TEST_F(Polls, TriggerPollUsesItsArgumentAndReadsTheWholeList) {
    LogCapture logs({kTarget});
    dash.script("GET", "/api/triggers/agent/other-id",
                {Reply::envelope({{"triggers", {trigger("t1"), trigger("t2")}}})});
    auto c = polling_client();
    // The path uses the argument, not the client's own agent-1, so the two can differ.
    const auto r = c.poll_triggers("other-id");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1].id, "t2");
    const auto req = dash.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("X-API-Key"), kKey);
    EXPECT_FALSE(req.has_header("Content-Type"));
    EXPECT_EQ(logs.messages(kTarget, "DEBUG"),
              std::vector<std::string>{"Fetching triggers from dashboard: " + dash.url() +
                                       "/api/triggers/agent/other-id"});
}

TEST_F(Polls, TriggerPollOutcomes) {
    json bad = trigger("t3");
    // Without watchPath this trigger is unreadable. It is placed last to show that the earlier
    // good entries do not save the poll.
    bad.erase("watchPath");
    struct Case {
        Reply reply;
        std::expected<std::size_t, std::string> outcome;
        std::vector<std::string> warns;
    } cases[] = {
        {Reply::json(401, {}), 0u, {"Unauthorized to poll triggers - invalid API key"}},
        {Reply::text(503, ""), 0u, {"Failed to poll triggers: 503 Service Unavailable"}},
        {Reply::json(200, {{"success", false}, {"error", "denied"}}),
         std::unexpected("Failed to poll triggers: denied"),
         {}},
        {Reply::json(200, {{"success", "true"}}),
         std::unexpected("Failed to poll triggers: Unknown error"),
         {}},
        {Reply::envelope({{"triggers", {trigger("t1"), trigger("t2"), bad}}}),
         std::unexpected("Failed to parse triggers: missing field `watchPath`"),
         {}},
        {Reply::envelope({{"triggers", {trigger("t1"), "x"}}}),
         std::unexpected(
             "Failed to parse triggers: invalid type: string \"x\", expected struct TriggerConfig"),
         {}},
        {Reply::envelope({{"triggers", "none"}}), 0u, {}},
        {Reply::envelope(json::object()), 0u, {}},
    };
    // Unlike the config poll, a bad status returns an empty list with a warning, and one
    // unreadable entry fails the whole poll with the parser's message. A non-array or missing
    // triggers field yields an empty list without a warning.
    for (auto& c : cases) {
        LogCapture logs;
        dash.clear_requests();
        dash.script("GET", "/api/triggers/agent/agent-1", {c.reply});
        const auto r = polling_client().poll_triggers("agent-1");
        if (c.outcome) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), *c.outcome);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.outcome.error());
        }
        // The full list of warnings must match, so no case may add an extra one.
        EXPECT_EQ(logs.messages(kTarget, "WARN"), c.warns);
        EXPECT_EQ(dash.request_count(), 1u);
    }
}

TEST_F(Polls, TriggerPollWithTheGateClosedSendsNothing) {
    DashboardConfig cfg = registered_config(dash);
    cfg.enabled = false;
    auto c = make_client(cfg, quick_options(sleeper));
    // With the gate closed, the trigger poll returns an empty list and sends nothing.
    const auto r = c.poll_triggers("agent-1");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(dash.request_count(), 0u);
}

}  // namespace
}  // namespace kestrin::dashboard::test
