// One agent per data folder: a second console agent on a folder that another one holds says so
// in one ERROR line, ends at once with code 1 and touches nothing; the folder is free again as
// soon as its holder ends, however it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fixtures/log_lines.hpp"
#include "headless_bin/console_support.hpp"
#include "platform/folder_lock.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::testing::log_records;
using kestrin::testing::wait_until;
using namespace kestrin::testing::console;
using namespace std::chrono_literals;

constexpr const char* kRunningLine = "Headless agent running. Press Ctrl+C to stop.";

class OneAgentTest : public ConsoleProgramTest {
  protected:
    std::vector<std::string> args(const fs::path& data) const {
        return {"--headless", "-d", dash.url(), "-k", "customer-key", "--data-dir", data.string()};
    }
    std::size_t count(const std::string& target) const {
        const auto all = dash.requests();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const auto& q) { return q.target == target; }));
    }
    // The messages of the ERROR lines, whatever their target.
    static std::vector<std::string> error_lines(const std::string& out) {
        std::vector<std::string> errors;
        std::size_t start = 0;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(start, end - start);
            if (const auto at = line.find(" ERROR "); at != std::string::npos) {
                const auto colon = line.find(": ", at);
                errors.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
            }
            start = end + 1;
        }
        return errors;
    }
    // A second agent on `data`, held by the process `holder`: refused as the program says it.
    void expect_refused(const fs::path& data, const std::string& holder) {
        const auto out = run(args(data));
        const std::string text = "Data folder " + fs::absolute(data).string() +
                                 " is in use by another agent" + (holder.empty() ? "" : " (" + holder + ")");
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(error_lines(out.stdout_bytes), std::vector<std::string>{text}) << out.stdout_bytes;
        EXPECT_EQ(out.stderr_bytes, "Headless mode error: " + text + "\n");
        // Nothing after the first two lines: no database, no queue, no scheduler, no registration.
        EXPECT_EQ(
            run_messages(out.stdout_bytes),
            (std::vector<std::string>{"Running in headless mode", "Starting Kestrin agent in headless mode",
                                      "Dashboard URL: " + dash.url(), text}));
        for (const auto& record : log_records(out.stdout_bytes))
            EXPECT_FALSE(record.starts_with("kestrin_agent::db")) << record;
    }
};

TEST_F(OneAgentTest, ASecondAgentOnTheFolderIsTurnedAwayUntilTheFirstEndsHoweverItEnds) {
    struct Case {
        const char* name;
        int end_with;  // the signal that ends the first agent
    };
    const Case cases[] = {{"the first stops on SIGINT", SIGINT}, {"the first is killed", SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dash.clear_requests();
        const fs::path data = sandbox.path(std::string("data-") + std::to_string(c.end_with));
        auto first = start(args(data));
        ASSERT_TRUE(
            wait_until([&] { return first.logged(kRunningLine) && requested("/api/updates/check"); }));
        const std::size_t registrations = count("/api/agents/register");
        const std::size_t update_checks = count("/api/updates/check");

        expect_refused(data, "pid " + std::to_string(first.child->pid()) + ", kestrin_agent_headless");
        // The second one neither registered nor asked for updates, and the first runs on.
        EXPECT_EQ(count("/api/agents/register"), registrations);
        EXPECT_EQ(count("/api/updates/check"), update_checks);
        ASSERT_NE(first.output.wait_for(0s), std::future_status::ready) << "the first agent ended";

        const auto ended = stop_with(first, c.end_with);
        EXPECT_EQ(ended.exit_code, c.end_with == SIGKILL ? 128 + SIGKILL : 0);
        // The kernel let the lock go with its holder: the next agent runs.
        auto next = start(args(data));
        ASSERT_TRUE(wait_until([&] { return next.logged(kRunningLine); }));
        EXPECT_EQ(interrupt(std::move(next)).exit_code, 0);
    }
}

TEST_F(OneAgentTest, AHeldFolderIsLeftAsItWas) {
    const fs::path data = sandbox.path("held");
    fs::create_directories(data);
    auto held = kestrin::platform::FolderLock::take(data);
    ASSERT_TRUE(held.has_value());
    expect_refused(data, "pid " + std::to_string(::getpid()) + ", " + program_invocation_short_name);
    EXPECT_TRUE(dash.requests().empty());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"agent.lock"});
}

}  // namespace
