// User information in the dashboard URL (http://user:secret@host/) never reaches a log line.
#include <gtest/gtest.h>

#include <stop_token>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/run.hpp"
#include "headless/support.hpp"
#include "headless/update_task.hpp"

using kestrin::headless::HeadlessConfig;
using kestrin::headless::RunOptions;
using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;
using kestrin::testing::ScopedEnv;
using namespace kestrin::headless::test;

namespace {

using SecretUrlTest = SandboxTest;

// "http://127.0.0.1:<port>" with user information in front of the host.
std::string with_user_info(const FakeDashboard& dash) {
    return "http://agent:s3cret@127.0.0.1:" + std::to_string(dash.port());
}

TEST_F(SecretUrlTest, TheStartUpLineAndTheUpdateWarningMaskUserInformation) {
    FakeDashboard dash;
    dash.script("POST", "/api/updates/check", {Reply::close_without_reply()});
    ScopedEnv env("KESTRIN_UPDATE_API_URL", std::nullopt);
    HeadlessConfig c;
    c.dashboard_url = with_user_info(dash);
    c.data_dir = sandbox.path("data");
    RunOptions o;
    o.tasks.client_options = quick_options();
    o.listen_for_shutdown = []() -> std::expected<std::stop_token, std::string> {
        std::stop_source stopped;
        stopped.request_stop();  // as if SIGINT arrived at once
        return stopped.get_token();
    };
    o.shutdown_timeout_secs = [] { return std::uint64_t{1}; };
    LogCapture cap;
    ASSERT_TRUE(kestrin::headless::run_headless(c, o));
    EXPECT_TRUE(cap.contains("Dashboard URL: http://***@127.0.0.1:" + std::to_string(dash.port())));

    cap.clear();
    ASSERT_TRUE(kestrin::headless::check_for_updates_headless(c.dashboard_url));
    const auto warns = cap.messages(kTarget, "WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(
        warns[0].starts_with("Failed to check for updates: HTTP request failed: error sending request "
                             "for url (http://***@127.0.0.1:" +
                             std::to_string(dash.port()) + "/api/updates/check): "))
        << warns[0];
    for (const auto& line : cap.lines())
        EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
}

}  // namespace
