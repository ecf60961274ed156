// The desktop program's agent without a window: its start-up order, a start-up that never holds
// its caller, and its stopping on the way out.
#include "ui/desktop_agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/persistence.hpp"
#include "platform/time.hpp"
#include "settings_support.hpp"
#include "ui/job_runs_in_flight.hpp"

namespace kestrin::ui::settings_test {
namespace {

using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;
using kestrin::testing::wait_until;

// What the agent did, in order, as the shell and the tasks it starts see it.
class Steps {
  public:
    void add(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
        threads_.push_back(std::this_thread::get_id());
    }
    [[nodiscard]] std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    [[nodiscard]] std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
    std::vector<std::thread::id> threads_;
};

class DesktopAgentTest : public SandboxTest {
  protected:
    FakeDashboard dash;
    std::shared_ptr<RecordingApp> app =
        std::make_shared<RecordingApp>(sandbox.path("data"), sandbox.path("config"), dash.url());
    std::shared_ptr<AppState> state =
        std::make_shared<AppState>(AppState{core::TransferQueue::create_shared()});
    Steps steps;
    LogCapture logs;

    DesktopAgentOptions options(std::uint64_t timeout_secs = 60) {
        DesktopAgentOptions o;
        o.setup_tray = [this](std::stop_token) -> std::expected<void, std::string> {
            steps.add("tray");
            return {};
        };
        o.fail = [this](const std::string& text) { steps.add("fail: " + text); };
        o.client_options = quick_options();
        o.start_cron = [this](std::filesystem::path db, std::shared_ptr<core::TransferQueue>) {
            steps.add("cron " + db.string());
            return jobs::CronSchedulerHandle();
        };
        o.update_check = [this](std::stop_token) { steps.add("update check"); };
        o.shutdown_timeout_secs = timeout_secs;
        return o;
    }
    bool reached(const std::string& step) {
        return wait_until([&] {
            const auto all = steps.all();
            return std::find(all.begin(), all.end(), step) != all.end();
        });
    }
};

TEST_F(DesktopAgentTest, StepsRunInOrderOnAThreadOfTheirOwn) {
    DesktopAgent agent(state, app, options());
    ASSERT_TRUE(reached("update check"));
    EXPECT_EQ(steps.all(),
              (std::vector<std::string>{"tray", "cron " + app->db_path().string(), "update check"}));
    for (const auto id : steps.threads()) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(std::filesystem::exists(app->db_path()));
    // The registration ended before the emitter started, and the emitter before the tray.
    const auto lines = logs.lines();
    std::vector<std::string> seen;
    for (const auto& l : lines) {
        for (const char* wanted : {"Self-registration successful: agent_id=agent-1",
                                   "Starting transfer progress emitter", "Cron scheduler started"})
            if (l.message == wanted) seen.push_back(l.message);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Self-registration successful: agent_id=agent-1",
                                        "Starting transfer progress emitter", "Cron scheduler started"}));
    EXPECT_TRUE(agent.stop());
}

// A kill during the write of config.toml leaves a temporary file that holds a key: the next start
// removes it before anything else reads or writes the file.
TEST_F(DesktopAgentTest, TheStartRemovesALeftoverTemporaryConfigFile) {
    const auto leftover =
        sandbox.write_file("config/kestrin-agent/.config.toml.0123456789abcdef.tmp", "api_key = \"k\"\n");
    DesktopAgent agent(state, app, options());
    ASSERT_TRUE(reached("update check"));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(agent.stop());
}

// The registration waits for a dashboard that never answers: the caller is not held, nothing
// after the registration starts, and the way out does not wait for it.
TEST_F(DesktopAgentTest, AStalledRegistrationHoldsNeitherTheCallerNorTheEnd) {
    dash.script("POST", "/api/agents/register", {Reply::stalled_body()});
    auto agent = std::make_unique<DesktopAgent>(state, app, options());
    ASSERT_TRUE(wait_until([&] { return dash.request_count() == 1; }));
    EXPECT_TRUE(steps.all().empty());
    EXPECT_TRUE(agent->stop());
    agent.reset();
    EXPECT_TRUE(steps.all().empty());
    EXPECT_FALSE(logs.contains("Cron scheduler started"));
}

TEST_F(DesktopAgentTest, AFailedStepEndsTheStartUpWithItsText) {
    struct Case {
        std::string name;
        std::filesystem::path data;
        bool tray_fails;
        std::string failure;
        std::vector<std::string> before;  // the steps reached before the failure
    };
    sandbox.write_file("blocker", "x");
    const std::vector<Case> cases = {
        {"database", sandbox.path("blocker/data"), false, "fail: Failed to create database directory: ", {}},
        {"tray", sandbox.path("data"), true, "fail: Failed to create tray icon: no icon", {"tray"}},
    };
    for (const auto& c : cases) {
        Steps seen;
        auto handle = std::make_shared<RecordingApp>(c.data, sandbox.path("config"), dash.url());
        auto o = options();
        o.setup_tray = [&](std::stop_token) -> std::expected<void, std::string> {
            seen.add("tray");
            if (c.tray_fails) return std::unexpected(std::string("Failed to create tray icon: no icon"));
            return {};
        };
        o.fail = [&](const std::string& text) { seen.add("fail: " + text); };
        DesktopAgent agent(state, handle, std::move(o));
        ASSERT_TRUE(wait_until([&] { return seen.all().size() == c.before.size() + 1; })) << c.name;
        agent.stop();
        auto all = seen.all();
        EXPECT_TRUE(all.back().starts_with(c.failure)) << c.name << ": " << all.back();
        all.pop_back();
        EXPECT_EQ(all, c.before) << c.name;
        EXPECT_TRUE(steps.all().empty()) << c.name;  // no cron scheduler, no update check
    }
}

// A job run still going when the program ends is stored as failed, saying why; one that ended
// first is left to its own end.
TEST_F(DesktopAgentTest, TheEndStoresRunsStillGoingAsFailed) {
    std::filesystem::create_directories(*app->local_data_dir());
    auto conn = db::get_connection(app->local_data_dir());
    ASSERT_TRUE(conn) << conn.error();
    jobs::Job job;
    job.id = "job-1";
    job.name = "copy";
    job.source = "/in";
    job.destination = "/out";
    job.protocol = "local";
    job.schedule = "0 * * * * *";
    job.created_at = platform::now_rfc3339();
    ASSERT_TRUE(jobs::persistence::insert_job(conn->get(), job));

    auto run = [](std::string id) {
        jobs::JobRun r;
        r.id = std::move(id);
        r.job_id = "job-1";
        r.started_at = "2026-01-01T00:00:00Z";
        return r;
    };
    auto& runs = JobRunsInFlight::shared();
    runs.begin(run("ended-first"), app->local_data_dir());
    runs.begin(run("still-going"), app->local_data_dir());
    ASSERT_TRUE(runs.finish("ended-first"));

    DesktopAgent agent(state, app, options(0));
    ASSERT_TRUE(reached("update check"));
    agent.stop();

    const auto stored = jobs::persistence::get_job_runs(conn->get(), "job-1");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].id, "still-going");
    EXPECT_EQ((*stored)[0].status, jobs::JobRunStatus::failed);
    EXPECT_EQ((*stored)[0].error_message, "The program ended during this run");
    EXPECT_TRUE((*stored)[0].completed_at.has_value());
    // The copy's own end comes later and stores nothing more.
    EXPECT_FALSE(runs.finish("still-going"));
    EXPECT_EQ(logs.messages("kestrin_agent", "WARN"),
              std::vector<std::string>{"Job run still-going of job job-1 stored as failed: the program ended "
                                       "during it"});
}

}  // namespace
}  // namespace kestrin::ui::settings_test
