// An agent works only on the data folder it holds. When the folder is moved away and a new one
// is made under its name, the agent's next pass finds that the path leads elsewhere: it says
// so in one ERROR line and ends through its normal shutdown, with an error (exit code 1 for the
// program), without touching the new folder's agent.db; a second agent on the new folder is
// then alone on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "fixtures/local_job.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/agent_session.hpp"
#include "headless/run.hpp"
#include "headless_bin/console_support.hpp"
#include "jobs/cron_scheduler.hpp"
#include "platform/interruptible_sleep.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::testing::LogCapture;
using kestrin::testing::wait_until;
using namespace kestrin::testing::console;
using namespace std::chrono_literals;

class MovedFolderTest : public ConsoleProgramTest {
  protected:
    // A local copy job in the agent.db of `data`, due at the next pass.
    static void store_copy_job(const fs::path& data, const fs::path& src, const fs::path& dst) {
        auto conn = kestrin::db::open_connection(data / "agent.db");
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(kestrin::testing::store_local_copy_job(conn->get(), "new-folder-job", "new folder's job",
                                                           src, dst));
    }

    // The agent run in this process: `shutdown` ends it, `running` tells it has started, and its
    // cron passes come every few milliseconds instead of every minute, each counted in `passes`;
    // `between`, when given, runs before each wait between two passes.
    struct InProcessAgent {
        std::stop_source shutdown;
        std::atomic<bool> running{false};
        std::atomic<int> passes{0};
        std::function<void(const kestrin::db::AgentDb& db)> between;

        kestrin::headless::RunOptions options() {
            kestrin::headless::RunOptions options;
            options.listen_for_shutdown = [this]() -> std::expected<std::stop_token, std::string> {
                return shutdown.get_token();
            };
            options.shutdown_timeout_secs = [] { return std::uint64_t{5}; };
            options.on_running = [this](const auto&) { running = true; };
            options.start_cron = [this](kestrin::db::AgentDb db, kestrin::core::TransferQueue& queue,
                                        kestrin::core::OwnFiles& own_files) {
                kestrin::jobs::CronSchedulerOptions o;
                o.own_files = &own_files;
                o.sleep = [this, db](std::chrono::milliseconds, std::stop_token stop) {
                    ++passes;
                    if (between) between(db);
                    return kestrin::platform::interruptible_sleep(5ms, stop);
                };
                return kestrin::jobs::start_cron_scheduler(std::move(db), queue, std::move(o));
            };
            return options;
        }
    };
};

TEST_F(MovedFolderTest, AnAgentWhoseFolderWasMovedEndsAndLeavesTheNewFolderToTheNextAgent) {
    const fs::path data = sandbox.path("data");
    const fs::path src = sandbox.write_file("in.jpg", "the new folder's file");
    const fs::path dst = sandbox.path("out.jpg");

    // A new folder with a job of its own, made ready to take the name.
    const fs::path moved = sandbox.path("moved");
    fs::create_directories(moved);
    store_copy_job(moved, src, dst);

    // The first agent, in this process: its cron passes come every few milliseconds instead of
    // every minute, each one opening agent.db through the folder it holds. The new folder takes
    // the name between two passes, just after one found `data` still held; the held folder moves
    // aside in the same step, so that no pass finds the name missing.
    kestrin::headless::HeadlessConfig config;
    config.dashboard_url = dash.url();
    config.data_dir = data;
    InProcessAgent agent;
    std::atomic<bool> swap_in_next_pass{false};
    std::atomic<bool> swapped{false};
    std::string swap_error;  // written before `swapped`
    agent.between = [&](const kestrin::db::AgentDb& db) {
        if (db.still_held() && swap_in_next_pass.exchange(false)) {
            swap_error = kestrin::testing::exchange_folders(moved, data);
            swapped = true;
        }
    };
    const kestrin::headless::RunOptions options = agent.options();
    LogCapture logs;
    auto first =
        std::async(std::launch::async, [&] { return kestrin::headless::run_headless(config, options); });
    ASSERT_TRUE(wait_until([&] { return agent.running.load() && agent.passes.load() > 1; }));
    swap_in_next_pass = true;
    ASSERT_TRUE(wait_until([&] { return swapped.load(); }));
    ASSERT_EQ(swap_error, "");

    if (first.wait_for(kestrin::testing::kFailAfter) != std::future_status::ready) {
        agent.shutdown.request_stop();
        FAIL() << "the agent worked on in a folder it does not hold";
    }
    const auto ended = first.get();
    const std::string text = "Data folder " + fs::absolute(data).string() +
                             " is no longer the folder this agent holds: it was moved or replaced while the "
                             "agent ran; the agent stops rather than work on another folder";
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), text);
    EXPECT_EQ(logs.messages("", "ERROR"), std::vector<std::string>{text});
    // Its normal shutdown, without a signal's line.
    EXPECT_TRUE(logs.contains("Step 1: Initiating graceful shutdown"));
    EXPECT_TRUE(logs.contains("Headless agent stopped gracefully"));
    EXPECT_FALSE(logs.contains("Received SIG"));
    EXPECT_FALSE(logs.contains("new folder's job")) << "the first agent ran the new folder's job";
    EXPECT_FALSE(fs::exists(dst));
    // The folder it held keeps no record of it.
    EXPECT_EQ(kestrin::testing::read_file(moved / "agent.lock"), "");

    // A second agent, a real process, takes the new folder and runs its job, alone.
    auto second = start({"--headless", "-d", dash.url(), "--data-dir", data.string()});
    ASSERT_TRUE(wait_until([&] { return second.logged(kRunningLine) && fs::exists(dst); }));
    const auto out = stop_with(second, SIGINT);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(kestrin::testing::read_file(dst), "the new folder's file");
}

// An agent whose folder is lost while it runs makes nothing where the folder was: its next cron
// pass is refused before it opens anything, so an empty folder swapped in under the name gets no
// agent.db or journal, and a removed folder is not made again.
TEST_F(MovedFolderTest, ALostFolderGetsNothingFromTheAgentsLastPass) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& data, const fs::path& aside)> lose;
        const char* happened;
        bool named_after;  // a folder stands under the name afterwards
    };
    const std::vector<Case> cases = {
        {"an empty folder swapped in",
         [](const fs::path& d, const fs::path& aside) {
             fs::create_directories(aside);
             ASSERT_EQ(kestrin::testing::exchange_folders(aside, d), "");
         },
         " is no longer the folder this agent holds: it was moved or replaced while the agent ran; ", true},
        {"removed", [](const fs::path& d, const fs::path&) { fs::remove_all(d); },
         " is gone: it was moved or deleted while the agent ran; ", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = sandbox.path("lost-" + std::to_string(n));
        const fs::path aside = sandbox.path("aside-" + std::to_string(n++));
        kestrin::headless::HeadlessConfig config;
        config.dashboard_url = dash.url();
        config.data_dir = data;
        InProcessAgent in_process;
        const kestrin::headless::RunOptions options = in_process.options();
        LogCapture logs;
        auto agent =
            std::async(std::launch::async, [&] { return kestrin::headless::run_headless(config, options); });
        ASSERT_TRUE(wait_until([&] { return in_process.running.load() && in_process.passes.load() > 1; }));
        c.lose(data, aside);
        if (agent.wait_for(kestrin::testing::kFailAfter) != std::future_status::ready) {
            in_process.shutdown.request_stop();
            FAIL() << "the agent worked on without its folder";
        }
        const auto ended = agent.get();
        const std::string text = "Data folder " + fs::absolute(data).string() + c.happened +
                                 "the agent stops rather than work on another folder";
        ASSERT_FALSE(ended.has_value());
        EXPECT_EQ(ended.error(), text);
        EXPECT_EQ(logs.messages("", "ERROR"), std::vector<std::string>{text});
        ASSERT_EQ(fs::exists(data), c.named_after);
        if (c.named_after) {
            EXPECT_TRUE(fs::is_empty(data)) << "the agent made something in the folder swapped in";
        }
    }
}

}  // namespace
