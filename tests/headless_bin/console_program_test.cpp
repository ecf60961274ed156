// Black-box tests of the built console program kestrin_agent_headless.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/options.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::platform::ProcessOutput;
using kestrin::testing::FakeDashboard;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;
using kestrin::testing::ScopedEnv;
using namespace std::chrono_literals;

namespace {

const std::string kBinary = std::string(KESTRIN_BINARY_DIR) + "/kestrin_agent_headless";

// The messages of the log lines in `out` ("<time> <LEVEL> <target>: <message>") of one target.
std::vector<std::string> messages(const std::string& out,
                                  const std::string& target = "kestrin_agent::headless") {
    std::vector<std::string> result;
    std::size_t pos = 0;
    const std::string marker = " " + target + ": ";
    while (pos < out.size()) {
        const std::size_t end = std::min(out.find('\n', pos), out.size());
        const std::string line = out.substr(pos, end - pos);
        if (const auto at = line.find(marker); at != std::string::npos)
            result.push_back(line.substr(at + marker.size()));
        pos = end + 1;
    }
    return result;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ConsoleProgramTest : public SandboxTest {
  protected:
    // The agent's own variables are left to each test.
    ScopedEnv url_{"KESTRIN_DASHBOARD_URL", std::nullopt};
    ScopedEnv name_{"KESTRIN_AGENT_NAME", std::nullopt};
    ScopedEnv dir_{"KESTRIN_DATA_DIR", std::nullopt};
    ScopedEnv timeout_{"KESTRIN_SHUTDOWN_TIMEOUT_SECS", std::nullopt};
    ScopedEnv level_{"SPDLOG_LEVEL", std::nullopt};
    FakeDashboard dash;
    ScopedEnv update_{"KESTRIN_UPDATE_API_URL", dash.url()};

    struct Running {
        ChildProcess child;
        std::future<std::expected<ProcessOutput, std::string>> output;
    };
    Running start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        auto child = ChildProcess::start(ProcessCommand{kBinary, std::move(args), std::move(env)});
        if (!child) throw std::runtime_error(child.error());
        Running r{std::move(*child), {}};
        r.output = std::async(std::launch::async, [c = &r.child] { return c->wait(); });
        return r;
    }
    ProcessOutput run(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
        auto r = start(std::move(args), std::move(env));
        if (r.output.wait_for(20s) != std::future_status::ready) {
            ::kill(r.child.pid(), SIGKILL);
            ADD_FAILURE() << "the program did not end";
        }
        auto out = r.output.get();
        if (!out) throw std::runtime_error(out.error());
        return *out;
    }
    // Waits until the agent has asked for updates (it runs then), sends SIGINT and collects.
    ProcessOutput interrupt(Running r) {
        const bool up = kestrin::testing::wait_until(
            [&] {
                for (const auto& q : dash.requests())
                    if (q.target == "/api/updates/check") return true;
                return false;
            },
            20s);
        EXPECT_TRUE(up);
        ::kill(r.child.pid(), SIGINT);
        if (r.output.wait_for(20s) != std::future_status::ready) {
            ::kill(r.child.pid(), SIGKILL);
            ADD_FAILURE() << "the program did not end after SIGINT";
        }
        auto out = r.output.get();
        if (!out) throw std::runtime_error(out.error());
        return *out;
    }
};

TEST_F(ConsoleProgramTest, HelpAfterTheHeadlessFlagPrintsTheUsageAndExitsZero) {
    const auto out = run({"--headless", "--help"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_TRUE(out.stdout_bytes.ends_with(kestrin::headless::headless_usage())) << out.stdout_bytes;
    EXPECT_EQ(messages(out.stdout_bytes), (std::vector<std::string>{"Running in headless mode"}));
    EXPECT_EQ(out.stderr_bytes, "");
    EXPECT_FALSE(fs::exists(sandbox.path("home/.kestrin-agent")));
}

TEST_F(ConsoleProgramTest, AnUnusableDataDirectoryEndsWithOneErrorLine) {
    sandbox.write_file("plain-file", "x");
    const auto out = run({"--headless"}, {{"KESTRIN_DATA_DIR", sandbox.path("plain-file/sub").string()}});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_TRUE(out.stderr_bytes.starts_with("Headless mode error: Failed to create database directory: "))
        << out.stderr_bytes;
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
        bool headless_line;
    };
    const std::string other = "http://127.0.0.1:9";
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
        const auto out = interrupt(start(c.args, c.env));
        EXPECT_EQ(out.exit_code, 0) << out.stdout_bytes << out.stderr_bytes;
        const auto lines = messages(out.stdout_bytes);
        EXPECT_EQ(has(lines, "Running in headless mode"), c.headless_line);
        EXPECT_TRUE(has(lines, "Dashboard URL: " + c.url));
        EXPECT_TRUE(has(lines, "Initializing database at " + c.db.string()));
        EXPECT_TRUE(fs::exists(c.db));
        EXPECT_FALSE(out.stdout_bytes.find("USAGE:") != std::string::npos);
        EXPECT_EQ(out.stderr_bytes, "");
    }
}

// The one test that lives through the real 30-second poll interval.
TEST_F(ConsoleProgramTest, RegistersPollsRunsAJobAndShutsDownInSixSteps) {
    const fs::path src = sandbox.write_file("job-src.txt", "dashboard job payload");
    const fs::path dst = sandbox.path("job-dst.txt");
    dash.script("GET", "/api/jobs/agent/agent-1",
                {Reply::envelope({{"jobs", nlohmann::json::array({{{"id", "j1"},
                                                                   {"name", "copy"},
                                                                   {"schedule", "* * * * *"},
                                                                   {"source", src.string()},
                                                                   {"destination", dst.string()},
                                                                   {"protocol", "local"},
                                                                   {"enabled", true}}})}}),
                 Reply::envelope({{"jobs", nlohmann::json::array()}})});
    const auto started = std::chrono::steady_clock::now();
    auto r = start(
        {"--headless", "-d", dash.url(), "-k", "customer-key", "--data-dir", sandbox.path("data").string()});
    const auto seen = [&](const std::string& method, const std::string& target) {
        for (const auto& q : dash.requests())
            if (q.method == method && q.target == target) return true;
        return false;
    };
    ASSERT_TRUE(kestrin::testing::wait_until([&] { return seen("PATCH", "/api/jobs/j1/runs/run-1"); }, 50s));
    const auto polled_after = std::chrono::steady_clock::now() - started;
    EXPECT_GE(polled_after, 29s);
    EXPECT_LT(polled_after, 45s);
    const auto out = interrupt(std::move(r));
    EXPECT_EQ(out.exit_code, 0);

    EXPECT_TRUE(seen("POST", "/api/agents/register"));
    EXPECT_EQ(kestrin::testing::read_file(dst), "dashboard job payload");
    const std::string toml =
        kestrin::testing::read_file(sandbox.path("home/.config/kestrin-agent/config.toml"));
    EXPECT_NE(toml.find("agent_id = \"agent-1\""), std::string::npos);
    for (const auto& q : dash.requests()) {
        if (q.target == "/api/jobs/j1/runs/run-1") {
            EXPECT_EQ(q.json(), nlohmann::json({{"status", "completed"}, {"bytesTransferred", 21}}));
            EXPECT_EQ(q.header("X-API-Key"), "agent-key-1");
        }
    }
    const auto lines = messages(out.stdout_bytes);
    EXPECT_TRUE(has(lines, "Registered successfully: agent_id=agent-1"));
    EXPECT_TRUE(has(lines, "Job j1 completed successfully"));
    std::vector<std::string> steps;
    for (const auto& l : lines)
        if (l.starts_with("Step ")) steps.push_back(l);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "Step 1: Initiating graceful shutdown", "Step 2: Stopping file watcher",
                         "Step 3: Stopping background tasks", "Step 4: Transfer status before shutdown wait:",
                         "Step 5: Waiting for running transfers to complete (timeout: 60s)",
                         "Step 6: Final transfer status after shutdown wait:"}));
    EXPECT_TRUE(has(lines, "Stopping heartbeat task"));
    EXPECT_TRUE(has(lines, "Stopping config poll task"));
    EXPECT_EQ(lines.back(), "Headless agent stopped gracefully");
    EXPECT_EQ(out.stdout_bytes.find("customer-key"), std::string::npos);
    EXPECT_EQ(out.stdout_bytes.find("agent-key-1"), std::string::npos);
}

}  // namespace
