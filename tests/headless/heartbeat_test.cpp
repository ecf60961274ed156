/*
 * Tests the heartbeat loop against a fake dashboard, with a recording sleeper that ends the loop
 * at a chosen wait. Each test scripts the replies on the heartbeat route and runs the loop through
 * the fixture's run helper on the test thread. It then checks the number of requests, the recorded
 * sleeps and the log lines captured for kTarget. The expected counts show that the loop sleeps its
 * interval before each pass: with stop_at 7 there are six sends, and a shutdown requested during
 * the second sleep leaves one send. A separate test runs the loop as its own task, so it can be
 * stopped while a request is still open.
 */
#include "headless/heartbeat.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/support.hpp"

using kestrin::core::TransferQueue;
using kestrin::headless::heartbeat_loop;
using kestrin::headless::TaskSettings;
using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using namespace kestrin::headless::test;

namespace {

const std::string kRoute = "/api/agents/heartbeat";

// Each test gets a fresh fixture, so the fake dashboard and the queue begin empty;
// FiveFailuresInARowStopTheTask also clears requests itself because it runs several cases on one
// fixture.
struct HeartbeatTest : ::testing::Test {
    FakeDashboard dash;
    std::shared_ptr<TransferQueue> queue = TransferQueue::create_shared();

    // Runs the loop on this thread; the sleeper stops it at wait number `stop_at`.
    void run(const kestrin::dashboard::DashboardConfig& config, std::size_t stop_at,
             std::function<void(std::size_t)> on_wait = {}) {
        // The predicate gets the number of the current wait, and returning false ends the loop;
        // with stop_at 7, waits 1 to 6 continue and wait 7 stops it, which gives six passes.
        RecordingSleeper sleeper([&](std::size_t n) {
            if (on_wait) on_wait(n);
            return n < stop_at;
        });
        // Kept in the fixture so a test can read the recorded waits after run returns.
        waits_sleeper = sleeper;
        TaskSettings settings{quick_options(), sleeper.sleeper()};
        heartbeat_loop(config, *queue, settings, {});
    }
    RecordingSleeper waits_sleeper;
};

// Each case fails every send, so a stop_at of 100 is never reached: only the limit of five
// consecutive failures ends the loop.
TEST_F(HeartbeatTest, FiveFailuresInARowStopTheTask) {
    struct Case {
        const char* name;
        Reply reply;
        std::string error;  // the error text of each failed heartbeat (prefix for transport errors)
        // Sends made in one pass; the "no answer" case sends three times a pass, so it expects 5 ×
        // 3 = 15 requests.
        std::size_t sends_per_pass;
    };
    const std::vector<Case> cases = {
        {"server error", Reply::json(500, {}), "Heartbeat failed: 500 Internal Server Error", 1},
        {"unauthorized", Reply::json(401, {}), "Unauthorized - invalid API key", 1},
        {"no answer", Reply::close_without_reply(), "Heartbeat failed after retries: ", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared across cases, so earlier requests are dropped before each run.
        dash.clear_requests();
        dash.script("POST", kRoute, {c.reply});
        LogCapture cap;
        run(registered_config(dash), 100);
        EXPECT_EQ(dash.request_count(), 5 * c.sends_per_pass);
        // Exactly five 60s waits: one before each of the five failing passes, and the loop stops
        // itself before a sixth.
        EXPECT_EQ(waits_sleeper.waits(), std::vector<std::chrono::milliseconds>(5, 60s));
        const auto lines = cap.messages(kTarget);
        // Five failure lines, the line giving the reason for stopping, and the closing line.
        ASSERT_EQ(lines.size(), 7u);
        for (int i = 0; i < 5; ++i) {
            // The whole line carries the error after a second "Heartbeat failed: " prefix; for the
            // 500 case that reads "Heartbeat failed: Heartbeat failed: 500 Internal Server Error".
            EXPECT_TRUE(lines[i].starts_with("Heartbeat failed: " + c.error)) << lines[i];
            EXPECT_TRUE(lines[i].ends_with("(consecutive failures: " + std::to_string(i + 1) + ")"))
                << lines[i];
        }
        EXPECT_EQ(lines[5], "Too many consecutive heartbeat failures, stopping heartbeat task");
        EXPECT_EQ(lines[6], "Heartbeat task stopped");
        EXPECT_EQ(cap.messages(kTarget, "ERROR").size(), 1u);
        // Only the 401 case expects the hint about registering again.
        if (c.reply.status == 401) {
            EXPECT_TRUE(cap.contains("Heartbeat unauthorized - may need to re-register"));
        }
    }
}

// Four failures, one success, then one failure: without the reset, the sixth reply would be the
// fifth failure in a row and would stop the task, so the count must fall back to 1.
TEST_F(HeartbeatTest, ASuccessResetsTheCount) {
    dash.script("POST", kRoute,
                {Reply::json(500, {}), Reply::json(500, {}), Reply::json(500, {}), Reply::json(500, {}),
                 Reply::json(200, {{"success", true}}), Reply::json(500, {})});
    LogCapture cap;
    run(registered_config(dash), 7);  // six passes, then the seventh sleep is interrupted
    EXPECT_EQ(dash.request_count(), 6u);
    const auto lines = cap.messages(kTarget);
    // Four failure lines, the success line and the failure after it.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], "Heartbeat sent successfully");
    EXPECT_EQ(lines[5],
              "Heartbeat failed: Heartbeat failed: 500 Internal Server Error (consecutive failures: 1)");
    // The body: exactly the IP address and the status.
    EXPECT_EQ(dash.requests()[0].body, R"({"ipAddress":"127.0.0.1","status":"online"})");
    // The key comes from registered_config, and each request is expected to carry it in this
    // header.
    EXPECT_EQ(dash.requests()[0].header("X-API-Key"), kKey);
}

// The flag is set during the second sleep, which still returns "go on"; the loop must check the
// flag after the sleep and end before a second send.
TEST_F(HeartbeatTest, TheShutdownFlagEndsTheTaskAfterItsSleep) {
    LogCapture cap;
    run(registered_config(dash), 100, [&](std::size_t n) {
        if (n == 2) queue->initiate_shutdown();
    });
    EXPECT_EQ(dash.request_count(), 1u);
    EXPECT_EQ(cap.messages(kTarget),
              (std::vector<std::string>{"Heartbeat sent successfully",
                                        "Shutdown in progress, stopping heartbeat task",
                                        "Heartbeat task stopped"}));
}

// With an empty key no pass reaches the dashboard, and nothing is logged for kTarget; the last
// check shows that no HTTP client is created either.
TEST_F(HeartbeatTest, WithoutAKeyEveryPassIsSkippedSilently) {
    auto config = registered_config(dash);
    config.api_key = "";
    LogCapture cap;
    run(config, 4);
    EXPECT_EQ(dash.request_count(), 0u);
    EXPECT_TRUE(cap.messages(kTarget).empty());
    EXPECT_FALSE(cap.contains("Creating HTTP client"));
}

TEST_F(HeartbeatTest, AnAbortInterruptsARequestInFlightAndLogsNothing) {
    // Neither the answer nor the request's time-out comes within the bound below: only the
    // abort can end the request in time.
    dash.script("POST", kRoute, {Reply::json(200, {{"success", true}}).after(10min)});
    auto options = quick_options();
    options.request_timeout = 10min;
    LogCapture cap;
    // Unlike heartbeat_loop, heartbeat_task runs on its own thread and returns a handle that can
    // stop it and wait for it.
    auto task = kestrin::headless::heartbeat_task(registered_config(dash), *queue,
                                                  TaskSettings{options, short_sleeper(1ms)});
    // Stopping only after the request has arrived makes the stop land while the request is in
    // flight.
    ASSERT_TRUE(dash.wait_for_requests(1));
    task.request_stop();
    EXPECT_TRUE(task.wait_finished(60s));
    // An aborted request is not logged as a heartbeat failure.
    EXPECT_TRUE(cap.messages(kTarget).empty());
}

}  // namespace
