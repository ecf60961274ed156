// Black-box tests of the built console program kestrin_agent_headless.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/options.hpp"
#include "headless_bin/console_support.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::platform::ProcessOutput;
using kestrin::testing::FakeDashboard;
using kestrin::testing::log_messages;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;
using kestrin::testing::ScopedEnv;
using namespace std::chrono_literals;

namespace {

using namespace kestrin::testing::console;

// With --help after --headless, the program prints the usage as the tail of stdout, logs only the
// headless line, writes nothing to stderr and exits 0.
TEST_F(ConsoleProgramTest, HelpAfterTheHeadlessFlagPrintsTheUsageAndExitsZero) {
    const auto out = run({"--headless", "--help"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_TRUE(out.stdout_bytes.ends_with(kestrin::headless::headless_usage())) << out.stdout_bytes;
    EXPECT_EQ(log_messages(out.stdout_bytes, kHeadlessTarget),
              (std::vector<std::string>{"Running in headless mode"}));
    EXPECT_EQ(out.stderr_bytes, "");
    // The help path ends before the default data folder under the sandbox home is made.
    EXPECT_FALSE(fs::exists(sandbox.path("home/.kestrin-agent")));
}

TEST_F(ConsoleProgramTest, AnUnusableDataDirectoryEndsWithOneErrorLine) {
    sandbox.write_file("plain-file", "x");
    // A path below a regular file can never become a directory, so making the database folder
    // fails.
    const auto out = run({"--headless"}, {{"KESTRIN_DATA_DIR", sandbox.path("plain-file/sub").string()}});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(out.stderr_bytes.starts_with("Headless mode error: Failed to create database directory: "))
        << out.stderr_bytes;
    // Together with the check below, this means stderr is exactly one line ending in a newline.
    EXPECT_EQ(std::count(out.stderr_bytes.begin(), out.stderr_bytes.end(), '\n'), 1);
    EXPECT_TRUE(out.stderr_bytes.ends_with("\n"));
}

TEST_F(ConsoleProgramTest, TheEnvironmentWinsOverTheOptions) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string url;  // expected
        fs::path db;      // expected
        // Whether "Running in headless mode" is expected: absent with no flag in case two, present
        // with --daemon in case three.
        bool headless_line;
    };
    // An address other than the fake dashboard's, given only by options that must lose or be
    // ignored.
    const std::string other = "http://127.0.0.1:9";
    // The variables beat both options. With no --headless or --daemon flag, the options count for
    // nothing, -h included, and the database falls back to home/.kestrin-agent. After --daemon,
    // the options are taken as they are after --headless.
    const std::vector<Case> cases = {
        {"variables over options",
         {"--headless", "-d", other, "--data-dir", sandbox.path("opt").string()},
         {{"KESTRIN_DASHBOARD_URL", dash.url()}, {"KESTRIN_DATA_DIR", sandbox.path("env").string()}},
         dash.url(),
         sandbox.path("env/agent.db"),
         true},
        {"options without the flag are ignored",
         {"-d", other, "-h", "--data-dir", sandbox.path("opt").string()},
         {{"KESTRIN_DASHBOARD_URL", dash.url()}},
         dash.url(),
         sandbox.path("home/.kestrin-agent/agent.db"),
         false},
        {"options after the flag count",
         {"--daemon", "-d", dash.url(), "--data-dir", sandbox.path("opt").string()},
         {},
         dash.url(),
         sandbox.path("opt/agent.db"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dash.clear_requests();
        // Interrupting waits for the running line, then sends SIGINT, and exit code 0 is expected
        // of that stop.
        const auto out = interrupt(start(c.args, c.env));
        EXPECT_EQ(out.exit_code, 0) << out.stdout_bytes << out.stderr_bytes;
        const auto lines = log_messages(out.stdout_bytes, kHeadlessTarget);
        EXPECT_EQ(has(lines, "Running in headless mode"), c.headless_line);
        EXPECT_TRUE(has(lines, "Dashboard URL: " + c.url));
        // Each case's database must be created at the expected path, not just named in the log.
        EXPECT_TRUE(has(lines, "Initializing database at " + c.db.string()));
        EXPECT_TRUE(fs::exists(c.db));
        // The stray -h in case two must not print the usage.
        EXPECT_FALSE(out.stdout_bytes.find("USAGE:") != std::string::npos);
        EXPECT_EQ(out.stderr_bytes, "");
    }
}

// The one test that lives through the real 30-second poll interval.
// A kill during the write of config.toml leaves a temporary file that holds the agent key: the
// next start removes it, and only it.
TEST_F(ConsoleProgramTest, TheStartRemovesALeftoverTemporaryConfigFile) {
    const fs::path leftover = sandbox.write_file(
        "home/.config/kestrin-agent/.config.toml.0123456789abcdef.tmp", "agent_key = \"k\"\n");
    const fs::path config =
        sandbox.write_file("home/.config/kestrin-agent/config.toml", "api_key = \"mine\"\n");
    auto r = start({"--headless", "-d", dash.url(), "--data-dir", sandbox.path("data").string()});
    // The running line comes after startup, so the leftover's removal can be checked from here on.
    ASSERT_TRUE(kestrin::testing::wait_until(
        [&] { return r.logged("Headless agent running. Press Ctrl+C to stop."); }));
    EXPECT_FALSE(fs::exists(leftover));
    // Only the leftover is removed: config.toml keeps its bytes.
    EXPECT_EQ(kestrin::testing::read_file(config), "api_key = \"mine\"\n");
    EXPECT_EQ(stop_with(r, SIGINT).exit_code, 0);
}

TEST_F(ConsoleProgramTest, RegistersPollsRunsAJobAndShutsDownInSixSteps) {
    const fs::path src = sandbox.write_file("job-src.txt", "dashboard job payload");
    const fs::path dst = sandbox.path("job-dst.txt");
    // The first poll of agent-1's jobs offers one enabled local copy due every minute; the next
    // poll answers with an empty list.
    dash.script("GET", "/api/jobs/agent/agent-1",
                {Reply::envelope({{"jobs", nlohmann::json::array({{{"id", "j1"},
                                                                   {"name", "copy"},
                                                                   {"schedule", "* * * * *"},
                                                                   {"source", src.string()},
                                                                   {"destination", dst.string()},
                                                                   {"protocol", "local"},
                                                                   {"enabled", true}}})}}),
                 Reply::envelope({{"jobs", nlohmann::json::array()}})});
    // The run's answer comes late, so that a stop sent on the request alone would cut the run.
    dash.script("PATCH", "/api/jobs/j1/runs/run-1",
                {FakeDashboard::default_reply("PATCH", "/api/jobs/j1/runs/run-1").after(1s)});
    // Taken before the start, so polled_after spans the whole wait for the first poll.
    const auto started = std::chrono::steady_clock::now();
    // -k passes a customer key that must never reach stdout, as checked at the end.
    auto r = start(
        {"--headless", "-d", dash.url(), "-k", "customer-key", "--data-dir", sandbox.path("data").string()});
    const auto seen = [&](const std::string& method, const std::string& target) {
        return requested(target, method);
    };
    // 120 s covers the 30 s poll interval and the job run with room to spare.
    ASSERT_TRUE(kestrin::testing::wait_until([&] { return seen("PATCH", "/api/jobs/j1/runs/run-1"); }, 120s));
    const auto polled_after = std::chrono::steady_clock::now() - started;
    // A first poll made at start would show up here well under 29 s.
    EXPECT_GE(polled_after, 29s);
    // The heartbeat runs on its 60-second cadence from the same start: the poll came first.
    EXPECT_FALSE(seen("POST", "/api/agents/heartbeat")) << "the poll waited a heartbeat's interval";
    // The run's line comes once the PATCH is answered; a stop before it would cancel the run.
    ASSERT_TRUE(kestrin::testing::wait_until([&] { return r.logged("Job j1 completed successfully"); }, 60s));
    // Interrupted only after the completion line, so the stop cannot cut the delayed run.
    const auto out = interrupt(std::move(r));
    EXPECT_EQ(out.exit_code, 0);

    EXPECT_TRUE(seen("POST", "/api/agents/register"));
    // The local job copies the source to the destination byte for byte.
    EXPECT_EQ(kestrin::testing::read_file(dst), "dashboard job payload");
    const std::string toml =
        kestrin::testing::read_file(sandbox.path("home/.config/kestrin-agent/config.toml"));
    // The agent_id from registration is saved in config.toml.
    EXPECT_NE(toml.find("agent_id = \"agent-1\""), std::string::npos);
    for (const auto& q : dash.requests()) {
        if (q.target == "/api/jobs/j1/runs/run-1") {
            // 21 is the byte count of "dashboard job payload" (9 + 1 + 3 + 1 + 7), so the whole
            // source was copied.
            EXPECT_EQ(q.json(), nlohmann::json({{"status", "completed"}, {"bytesTransferred", 21}}));
            // The run is reported with agent-key-1, not with the customer key given by -k.
            EXPECT_EQ(q.header("X-API-Key"), "agent-key-1");
        }
    }
    const auto lines = log_messages(out.stdout_bytes, kHeadlessTarget);
    EXPECT_TRUE(has(lines, "Registered successfully: agent_id=agent-1"));
    EXPECT_TRUE(has(lines, "Job j1 completed successfully"));
    // Only the shutdown step lines are kept, to check that all six come in order.
    std::vector<std::string> steps;
    for (const auto& l : lines)
        if (l.starts_with("Step ")) steps.push_back(l);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "Step 1: Initiating graceful shutdown", "Step 2: Stopping file watcher",
                         "Step 3: Stopping background tasks", "Step 4: Transfer status before shutdown wait:",
                         "Step 5: Waiting for running transfers to complete (timeout: 60s)",
                         "Step 6: Final transfer status after shutdown wait:"}));
    // The heartbeat and config poll tasks each log their stop.
    EXPECT_TRUE(has(lines, "Stopping heartbeat task"));
    EXPECT_TRUE(has(lines, "Stopping config poll task"));
    // The last headless-target line is the graceful stop.
    EXPECT_EQ(lines.back(), "Headless agent stopped gracefully");
    // Neither key is ever printed to stdout.
    EXPECT_EQ(out.stdout_bytes.find("customer-key"), std::string::npos);
    EXPECT_EQ(out.stdout_bytes.find("agent-key-1"), std::string::npos);
}

}  // namespace
