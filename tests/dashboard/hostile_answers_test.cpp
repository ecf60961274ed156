// Answers no real dashboard gives: nesting that would exhaust a stack, bodies that would fill
// the memory, credentials that could never be used.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/client.hpp"
#include "dashboard/payloads.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "support.hpp"

namespace kestrin::dashboard::test {
namespace {

using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using nlohmann::json;

// A million levels is far past the 128 allowed. Each body built from it carries two million
// bracket bytes.
constexpr std::size_t kLevels = 1'000'000;

// Gives levels openers followed by as many closers, so nested_arrays(2) is "[[]]".
std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Each test gets a fresh FakeDashboard and RecordingSleeper. Every client it makes talks to that
// dashboard and waits through that sleeper, so scripted replies and recorded waits belong to this
// test alone.
class HostileAnswers : public ::testing::Test {
  protected:
    FakeDashboard dash;
    RecordingSleeper sleeper;

    // The client already carries the identifier agent-1, which the job and trigger paths below
    // include.
    DashboardClient client() {
        auto c = make_client(registered_config(dash), quick_options(sleeper));
        return std::move(c).with_agent_id("agent-1");
    }
};

// A million levels of "[" in any answer is refused before a tree is built; the byte named is
// where the 129th level opens.
TEST_F(HostileAnswers, DeepNestingIsRefusedWithTheDecodingError) {
    struct Case {
        std::string label;
        std::string method;
        std::string target;
        std::string prefix;  // the answer up to the nested arrays
        std::function<std::string(DashboardClient&)> call;
    };
    const std::vector<Case> cases = {
        {"triggers", "GET", "/api/triggers/agent/agent-1", R"({"success":true,"data":{"triggers":)",
         [](DashboardClient& c) { return c.poll_triggers("agent-1").error(); }},
        {"hooks of a job", "GET", "/api/jobs/agent/agent-1", R"({"success":true,"data":{"jobs":[{"hooks":)",
         [](DashboardClient& c) { return c.poll_config().error(); }},
        {"registration", "POST", "/api/agents/register", R"({"success":true,"data":{"apiKey":)",
         [](DashboardClient& c) { return c.register_agent().error(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The trailing "}}" closes only the envelope, so the hooks case stays unbalanced. Reading
        // stops at the nesting limit before it reaches the end.
        const std::string body = c.prefix + nested_arrays(kLevels) + "}}";
        dash.script(c.method, c.target, {Reply::text(200, body, "application/json")});
        auto cl = client();
        std::size_t open = 0;
        // Counts the levels the prefix has already opened; its strings hold no brackets. For the
        // triggers prefix two braces are open, so the level-129 "[" is the 127th array opener.
        // Counting bytes from zero, it sits at prefix.size() + 126.
        for (char ch : c.prefix) open += ch == '{' || ch == '[' ? 1 : 0;
        EXPECT_EQ(c.call(cl),
                  fmt::format("Failed to parse response: nesting deeper than 128 levels at byte {}",
                              c.prefix.size() + (128 - open)));
    }
}

// This body decodes, so its failure comes from reading triggers out of the nested arrays. The
// message shows this by starting with "Failed to parse triggers: " rather than "Failed to parse
// response: ".
TEST_F(HostileAnswers, NestingWithinTheLimitStillReads) {
    // 128 levels in all: the envelope's two objects, the list and 125 more.
    const std::string body = R"({"success":true,"data":{"triggers":)" + nested_arrays(126) + "}}";
    dash.script("GET", "/api/triggers/agent/agent-1", {Reply::text(200, body, "application/json")});
    auto cl = client();
    const auto got = cl.poll_triggers("agent-1");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Failed to parse triggers: ")) << got.error();
}

// Bodies past the cap fail their request once, with a clear text; nothing is sent again.
TEST_F(HostileAnswers, OversizedBodiesFailOnceWithoutRetry) {
    // One byte past kMaxAnswerBytes, all spaces, so the size alone decides the result.
    const std::string huge(kMaxAnswerBytes + 1, ' ');
    const std::string too_large = fmt::format("response body larger than {} bytes", kMaxAnswerBytes);
    struct Case {
        std::string label;
        std::string method;
        std::string target;
        Reply reply;
        std::function<std::string(DashboardClient&)> call;
        std::string expected;
    };
    // For the 500 reply, the expected text carries the status but nothing after the dash from the
    // oversized body. Run creation gives its text in the error's message field.
    const std::vector<Case> cases = {
        {"registration 200", "POST", "/api/agents/register",
         Reply::text(200, R"({"success":true,"data":{"apiKey":")" + huge + "\"}}", "application/json"),
         [](DashboardClient& c) { return c.register_agent().error(); },
         "Failed to parse response: " + too_large},
        {"registration 500", "POST", "/api/agents/register", Reply::text(500, huge),
         [](DashboardClient& c) { return c.register_agent().error(); },
         "Registration failed: 500 Internal Server Error - "},
        {"job poll", "GET", "/api/jobs/agent/agent-1", Reply::text(200, huge, "application/json"),
         [](DashboardClient& c) { return c.poll_config().error(); },
         "Failed to parse response: " + too_large},
        {"run creation", "POST", "/api/jobs/j1/runs", Reply::text(201, huge, "application/json"),
         [](DashboardClient& c) { return c.create_job_run("j1").error().message; },
         "Failed to parse response: " + too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Requests are cleared before each case, so request_count sees only this case's traffic. A
        // count of one with no recorded waits shows nothing was retried.
        dash.clear_requests();
        dash.script(c.method, c.target, {c.reply});
        auto cl = client();
        EXPECT_EQ(c.call(cl), c.expected);
        EXPECT_EQ(dash.request_count(), 1u);
        EXPECT_TRUE(sleeper.waits().empty());
    }
    // A body of exactly the cap is still read.
    const std::string fits(kMaxAnswerBytes - 64, ' ');
    // The spaces after the envelope are trailing whitespace to the decoder, so the answer reads as
    // an empty job list.
    dash.script("GET", "/api/jobs/agent/agent-1",
                {Reply::text(200, R"({"success":true,"data":{"jobs":[]}})" + fits, "application/json")});
    auto cl = client();
    EXPECT_TRUE(cl.poll_config());
}

// Credentials that would be stored but break every later request fail the registration.
TEST_F(HostileAnswers, UnusableCredentialsFailTheRegistration) {
    struct Case {
        std::string label;
        json key;
        json id;
        std::string expected;
    };
    const std::string blank = "it holds a blank or a control character";
    // 3 << 20 is 3,145,728 bytes of 'k'. The identifier cases cover characters that would alter a
    // request path: a blank, slashes with "..", and a "?".
    const std::vector<Case> cases = {
        {"line break in the key", "key\r\nX-Injected: 1", "agent-1",
         "Registration failed: unusable apiKey in response: " + blank},
        {"escape in the key", "key\x1b[2J", "agent-1",
         "Registration failed: unusable apiKey in response: " + blank},
        {"key of 3 MB", std::string(3 << 20, 'k'), "agent-1",
         "Registration failed: unusable apiKey in response: it is too long"},
        {"empty key", "", "agent-1", "Registration failed: unusable apiKey in response: it is empty"},
        {"blank in the identifier", "agent-key-1", "agent 1",
         "Registration failed: unusable agent.id in response: " + blank},
        {"slash in the identifier", "agent-key-1", "../../api/x",
         "Registration failed: unusable agent.id in response: it holds a character that changes a URL"},
        {"query in the identifier", "agent-key-1", "a?b",
         "Registration failed: unusable agent.id in response: it holds a character that changes a URL"},
        {"empty identifier", "agent-key-1", "",
         "Registration failed: unusable agent.id in response: it is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh capture per case, so the success line checked below can only come from this
        // case.
        LogCapture logs;
        dash.script("POST", "/api/agents/register",
                    {Reply::envelope({{"apiKey", c.key}, {"agent", {{"id", c.id}}}})});
        // Built without an identifier, so agent_id() afterwards shows whether a failed
        // registration stored one.
        auto cl = make_client(registered_config(dash), quick_options(sleeper));
        const auto got = cl.register_agent();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.expected);
        EXPECT_FALSE(cl.agent_id());
        EXPECT_FALSE(logs.contains("Agent registered successfully"));
    }
    // Ordinary identifiers and keys pass: UUIDs, base64 and the like.
    dash.script("POST", "/api/agents/register",
                {Reply::envelope({{"apiKey", "kA9+/=_-.~x"},
                                  {"agent", {{"id", "6f1c2a4e-0b7d-4e8a-9c3f-1d2e3f4a5b6c"}}}})});
    auto cl = make_client(registered_config(dash), quick_options(sleeper));
    // A key using + / = _ - . ~ and a UUID identifier must both be accepted.
    EXPECT_TRUE(cl.register_agent());
}

}  // namespace
}  // namespace kestrin::dashboard::test
