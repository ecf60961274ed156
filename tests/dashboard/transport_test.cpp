#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "dashboard/client.hpp"
#include "dashboard/payloads.hpp"
#include "dashboard/retry.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/interruptible_sleep.hpp"
#include "support.hpp"

namespace kestrin::dashboard::test {
namespace {

using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;

TEST(DashboardConfigTest, IsRegisteredNeedsANonEmptyKey) {
    DashboardConfig c;
    EXPECT_FALSE(c.is_registered());
    c.api_key = "";
    EXPECT_FALSE(c.is_registered());
    c.api_key = " ";
    EXPECT_TRUE(c.is_registered());
    EXPECT_EQ(c.heartbeat_interval_secs, 60u);
    EXPECT_EQ(c.poll_interval_secs, 30u);
    EXPECT_FALSE(c.use_mtls);
    EXPECT_TRUE(c.enable_pinning);
}

TEST(DashboardClientTest, AgentIdentifierLifecycle) {
    LogCapture logs;
    DashboardConfig cfg;
    cfg.url = "http://127.0.0.1:1";
    cfg.api_key = "k";
    auto c = make_client(cfg, {});
    EXPECT_EQ(logs.messages(kTarget, "INFO"), std::vector<std::string>{"Creating HTTP client without mTLS"});
    EXPECT_FALSE(c.agent_id());
    c = std::move(c).with_agent_id("a-1");
    c = std::move(c).with_agent_id("a-2");
    EXPECT_EQ(c.agent_id(), std::optional<std::string>("a-2"));

    cfg.api_key = "";
    c.update_config(cfg);  // an empty key keeps the identifier
    EXPECT_EQ(c.agent_id(), std::optional<std::string>("a-2"));
    EXPECT_EQ(c.config().api_key, std::optional<std::string>(""));
    cfg.api_key.reset();
    cfg.enabled = false;
    c.update_config(cfg);  // no key clears it
    EXPECT_FALSE(c.agent_id());
    EXPECT_FALSE(c.config().enabled);
}

// Every operation, sent through one client, with the text it puts before a send failure.
struct Operation {
    const char* name;
    std::function<std::optional<std::string>(DashboardClient&)> run;  // the error, if any
    std::string after_retries;
    bool reads_answer = false;  // the answer's body is read as the envelope
};

template <typename T>
std::optional<std::string> error_of(const std::expected<T, std::string>& r) {
    return r ? std::nullopt : std::optional<std::string>(r.error());
}

template <typename T>
std::optional<std::string> error_of(const std::expected<T, kestrin::dashboard::DashboardError>& r) {
    return r ? std::nullopt : std::optional<std::string>(r.error().message);
}

std::vector<Operation> all_operations() {
    return {
        {"register", [](DashboardClient& c) { return error_of(c.register_agent()); },
         "Registration failed after retries: ", true},
        {"heartbeat",
         [](DashboardClient& c) {
             return error_of(c.heartbeat({"online", "127.0.0.1"}));
         },
         "Heartbeat failed after retries: "},
        {"poll_config", [](DashboardClient& c) { return error_of(c.poll_config()); },
         "Config poll failed after retries: ", true},
        {"poll_triggers", [](DashboardClient& c) { return error_of(c.poll_triggers("agent-1")); },
         "Failed to poll triggers: ", true},
        {"create_job_run", [](DashboardClient& c) { return error_of(c.create_job_run("j")); },
         "Failed to create job run: ", true},
        {"create_transfer",
         [](DashboardClient& c) {
             return error_of(c.create_transfer({"/s", "/d", "local", "queued", {}, 0}));
         },
         "Failed to create transfer: ", true},
        {"update_job_run",
         [](DashboardClient& c) {
             return error_of(c.update_job_run("j", "r", {"completed", {}, 1}));
         },
         "Failed to update job run: "},
        {"update_transfer",
         [](DashboardClient& c) { return error_of(c.update_transfer("t", {.status = "running"})); },
         "Failed to update transfer: "},
        {"report_trigger_firing",
         [](DashboardClient& c) {
             return error_of(c.report_trigger_firing("t", {"/f", 1, {}, {}, "detected", {}}));
         },
         "Failed to report trigger firing: "},
    };
}

class Retries : public ::testing::Test {
  protected:
    FakeDashboard dash;
    RecordingSleeper sleeper;
    DashboardClient client(std::chrono::milliseconds timeout = 5s) {
        return make_client(registered_config(dash), quick_options(sleeper, timeout)).with_agent_id("agent-1");
    }
};

TEST_F(Retries, NoReplyIsSentThreeTimesByEveryOperation) {
    dash.script_all({Reply::close_without_reply()});
    for (const auto& op : all_operations()) {
        LogCapture logs;
        RecordingSleeper local;
        dash.clear_requests();
        auto c = make_client(registered_config(dash), quick_options(local)).with_agent_id("agent-1");
        const auto error = op.run(c);
        ASSERT_TRUE(error) << op.name;
        EXPECT_EQ(*error, op.after_retries + "Empty reply from server") << op.name;
        EXPECT_EQ(dash.request_count(), 3u) << op.name;
        EXPECT_EQ(local.waits(), (std::vector<std::chrono::milliseconds>{1s, 2s})) << op.name;
        EXPECT_EQ(logs.messages(kTarget, "WARN"),
                  (std::vector<std::string>{
                      "Request failed (attempt 1/3), retrying in 1s: Empty reply from server",
                      "Request failed (attempt 2/3), retrying in 2s: Empty reply from server"}))
            << op.name;
    }
}

TEST_F(Retries, AStatusIsNeverSentAgain) {
    dash.script_all({Reply::text(500, "")});
    for (const auto& op : all_operations()) {
        dash.clear_requests();
        auto c = client();
        (void)op.run(c);
        EXPECT_EQ(dash.request_count(), 1u) << op.name;
    }
    EXPECT_TRUE(sleeper.waits().empty());
}

TEST_F(Retries, AnAnswerThatIsNotJsonFailsOnlyTheOperationsThatReadIt) {
    dash.script_all({Reply::text(200, "oops")});
    for (const auto& op : all_operations()) {
        dash.clear_requests();
        auto c = client();
        const auto error = op.run(c);
        if (op.reads_answer) {
            ASSERT_TRUE(error) << op.name;
            EXPECT_TRUE(error->starts_with("Failed to parse response: [json.exception.parse_error.101]"))
                << *error;
        } else {
            EXPECT_FALSE(error) << op.name << ": " << *error;
        }
        EXPECT_EQ(dash.request_count(), 1u) << op.name;
    }
}

TEST_F(Retries, RealWaitsAreOneAndTwoSeconds) {
    LogCapture logs;
    dash.script_all({Reply::close_without_reply()});
    ClientOptions opts = quick_options(sleeper);
    opts.sleeper = nullptr;  // the real interruptible wait
    auto c = make_client(registered_config(dash), opts);
    EXPECT_EQ(c.heartbeat({"online", "127.0.0.1"}).error(),
              "Heartbeat failed after retries: Empty reply from server");
    const auto reqs = dash.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(dash.connection_count(), 3u);
    EXPECT_GE(reqs[1].arrived - reqs[0].arrived, 1s);
    EXPECT_GE(reqs[2].arrived - reqs[1].arrived, 2s);
    EXPECT_EQ(logs.messages(kTarget, "WARN").size(), 2u);
}

TEST_F(Retries, ATimeOutBeforeTheHeadIsASendFailure) {
    dash.script_all({Reply::envelope({}).after(3s)});
    auto c = client(300ms);
    const auto r = c.create_job_run("j");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to create job run: Operation timed out after "))
        << r.error().message;
    EXPECT_EQ(dash.request_count(), 3u);
}

TEST_F(Retries, AStalledBodyOfACreateIsNotSentAgain) {
    dash.script_all({Reply::stalled_body(200, R"({"success":true,"data":{"transfer":{"id":"x"}}})")});
    // The head must arrive within the time-out, also on a busy machine.
    auto c = client(3s);
    const auto r = c.create_transfer({"/s", "/d", "local", "queued", {}, 0});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to parse response: Operation timed out after "))
        << r.error().message;
    EXPECT_EQ(dash.request_count(), 1u);
}

TEST_F(Retries, AStopEndsAWaitingRequestAtOnce) {
    // Neither the answer nor the request's time-out comes within the bound below.
    dash.script_all({Reply::envelope({}).after(10min)});
    std::stop_source stop;
    std::jthread stopper([&stop, this] {
        (void)dash.wait_for_requests(1);
        stop.request_stop();
    });
    auto c = client(10min);
    auto sent = std::async(std::launch::async, [&] {
        return c.heartbeat({"online", "127.0.0.1"}, stop.get_token());
    });
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready) << "the stop did not end the request";
    const auto r = sent.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Heartbeat failed after retries: Request cancelled");
    EXPECT_EQ(dash.request_count(), 1u);
}

TEST_F(Retries, AStopEndsTheWaitBetweenAttempts) {
    LogCapture logs;
    dash.script_all({Reply::close_without_reply()});
    ClientOptions opts = quick_options(sleeper);
    // The agent's own interruptible wait, made an hour long so that only the stop ends it
    // within the bound below.
    opts.sleeper = [](std::chrono::milliseconds, std::stop_token stop) {
        return kestrin::platform::interruptible_sleep(1h, stop);
    };
    auto c = make_client(registered_config(dash), opts).with_agent_id("agent-1");
    std::stop_source stop;
    std::jthread stopper([&] {
        (void)kestrin::testing::wait_until([&] { return logs.count("Request failed (attempt 1/3)") == 1; });
        stop.request_stop();
    });
    auto polled = std::async(std::launch::async, [&] { return c.poll_config(stop.get_token()); });
    ASSERT_EQ(polled.wait_for(60s), std::future_status::ready) << "the stop did not end the wait";
    const auto r = polled.get();
    EXPECT_EQ(r.error(), "Config poll failed after retries: Request cancelled");
    EXPECT_EQ(dash.request_count(), 1u);
}

TEST_F(Retries, RedirectsAreNotFollowed) {
    FakeDashboard other;
    dash.script("POST", "/api/agents/heartbeat",
                {Reply::text(307, "").with_header("Location", other.url() + "/api/agents/heartbeat")});
    auto c = client();
    EXPECT_EQ(c.heartbeat({"online", "127.0.0.1"}).error(), "Heartbeat failed: 307 Temporary Redirect");
    EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(Retries, RequestsThatCannotBeBuiltSendNothing) {
    struct Case {
        std::string url;
        std::string key;
        std::string error;
    } cases[] = {
        {dash.url() + "/x\r\nInjected: 1", kKey,
         "Heartbeat failed after retries: Failed to build request: URL contains control characters"},
        {dash.url(), "key\r\nInjected: 1",
         "Heartbeat failed after retries: Failed to build request: invalid value for header X-API-Key"},
        {dash.url(), std::string("key\0x", 5),
         "Heartbeat failed after retries: Failed to build request: invalid value for header X-API-Key"},
        {"ftp://127.0.0.1:" + std::to_string(dash.port()), kKey,
         "Heartbeat failed after retries: Failed to build request: unsupported URL scheme ftp"},
        {"file:///etc/passwd", kKey,
         "Heartbeat failed after retries: Failed to build request: unsupported URL scheme file"},
    };
    for (const auto& c : cases) {
        RecordingSleeper local;
        DashboardConfig cfg = registered_config(dash);
        cfg.url = c.url;
        cfg.api_key = c.key;
        auto cl = make_client(cfg, quick_options(local));
        EXPECT_EQ(cl.heartbeat({"online", "127.0.0.1"}).error(), c.error);
        EXPECT_TRUE(local.waits().empty());  // building it again cannot help: not retried
    }
    EXPECT_EQ(dash.connection_count(), 0u);
}

TEST_F(Retries, HttpsIsVerifiedAndAPlainServerFailsTheHandshake) {
    DashboardConfig cfg = registered_config(dash);
    cfg.url = "https://127.0.0.1:" + std::to_string(dash.port());
    auto c = make_client(cfg, quick_options(sleeper));
    const auto r = c.heartbeat({"online", "127.0.0.1"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("SSL routines"), std::string::npos) << r.error();
    EXPECT_EQ(dash.connection_count(), 3u);
    EXPECT_EQ(dash.request_count(), 0u);
}

TEST_F(Retries, PlainHttpToAnotherHostIsWarnedOncePerClient) {
    LogCapture logs;
    auto loopback = client();
    (void)loopback.heartbeat({"online", "127.0.0.1"});
    EXPECT_TRUE(logs.messages(kTarget, "WARN").empty());

    // 0.0.0.0 is not a loopback name, but Linux delivers it to this machine.
    DashboardConfig cfg = registered_config(dash);
    cfg.url = "http://0.0.0.0:" + std::to_string(dash.port());
    const std::string warn =
        "Dashboard host 0.0.0.0 is reached over plain http: the API key travels unencrypted";
    auto c = make_client(cfg, quick_options(sleeper)).with_agent_id("agent-1");
    (void)c.heartbeat({"online", "127.0.0.1"});
    (void)c.poll_config();
    EXPECT_EQ(logs.messages(kTarget, "WARN"), std::vector<std::string>{warn});
    auto again = make_client(cfg, quick_options(sleeper));
    (void)again.heartbeat({"online", "127.0.0.1"});
    EXPECT_EQ(logs.count(warn), 2u);
}

TEST_F(Retries, AProxyTunnelIsNotTheDashboardsAnswer) {
    // The proxy's answer to CONNECT comes before the dashboard's; a failure behind the
    // tunnel (here a TLS handshake with a server that speaks none) is a send failure.
    FakeDashboard proxy;
    proxy.script_all({Reply::text(200, "")});
    kestrin::testing::ScopedEnv env("https_proxy", proxy.url());
    kestrin::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
    kestrin::testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    DashboardConfig cfg = registered_config(dash);
    cfg.url = "https://127.0.0.1:" + std::to_string(dash.port());
    auto c = make_client(cfg, quick_options(sleeper)).with_agent_id("agent-1");
    const auto beat = c.heartbeat({"online", "127.0.0.1"});
    ASSERT_FALSE(beat);
    EXPECT_TRUE(beat.error().starts_with("Heartbeat failed after retries: ")) << beat.error();
    const auto poll = c.poll_config();
    ASSERT_FALSE(poll);
    EXPECT_TRUE(poll.error().starts_with("Config poll failed after retries: ")) << poll.error();
    const auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].method, "CONNECT");
    EXPECT_EQ(reqs[0].target, "127.0.0.1:" + std::to_string(dash.port()));
    EXPECT_EQ(sleeper.waits().size(), 4u);
}

TEST(TransportHelpers, LoopbackHosts) {
    for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "[::1]", "::1"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"example.com", "128.0.0.1", "127.0.0", "127.0.0.1.5", "0.0.0.0", "[::2]",
                          "localhost.com", "1270.0.0.1", ""})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(TransportHelpers, LoggableUrlHidesUserInformation) {
    EXPECT_EQ(loggable_url("https://user:secret@dash.example/api"), "https://***@dash.example/api");
    EXPECT_EQ(loggable_url("http://dash.example/a@b"), "http://dash.example/a@b");
    EXPECT_EQ(loggable_url("http://127.0.0.1:3001/api/agents/heartbeat"),
              "http://127.0.0.1:3001/api/agents/heartbeat");
}

TEST(TransportHelpers, UnreadableCaFileFailsTheClient) {
    ClientOptions opts;
    opts.ca_file = "/nonexistent/ca.pem";
    const auto c = DashboardClient::create(DashboardConfig{}, opts);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Failed to build HTTP client: cannot read CA file /nonexistent/ca.pem");
}

}  // namespace
}  // namespace kestrin::dashboard::test
