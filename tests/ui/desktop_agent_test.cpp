// The desktop program's agent without a window: its start-up order, a start-up that never holds
// its caller, and its stopping on the way out.
#include "ui/desktop_agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/gate.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/paced_job.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/server_process.hpp"
#include "headless/job_runs_in_flight.hpp"
#include "jobs/persistence.hpp"
#include "platform/time.hpp"
#include "settings_support.hpp"
#include "ui/job_commands.hpp"
#include "ui/task_runner.hpp"

namespace kestrin::ui::settings_test {
namespace {

using kestrin::headless::kEndedDuringRunText;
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
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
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
        o.start_cron = [this](db::AgentDb db, core::TransferQueue&, core::OwnFiles&) {
            steps.add("cron " + db.path().string());
            return jobs::CronSchedulerHandle();
        };
        o.update_check = [this](std::stop_token) { steps.add("update check"); };
        o.shutdown_timeout_secs = timeout_secs;
        return o;
    }
    // Stores a job in the agent's agent.db, then runs `extra` (SQL with ?1 = the job's id) on it.
    void store_job(const std::string& id, const std::string& protocol, const std::filesystem::path& source,
                   const std::string& destination, const std::string& extra = {}) {
        std::filesystem::create_directories(*app->local_data_dir());
        auto conn = db::get_connection(app->local_data_dir());
        ASSERT_TRUE(conn) << conn.error();
        jobs::Job job;
        job.id = id;
        job.name = "job " + id;
        job.source = source.string();
        job.destination = destination;
        job.protocol = protocol;
        job.schedule = "0 0 1 1 * 2020";
        job.created_at = platform::now_rfc3339();
        ASSERT_TRUE(jobs::persistence::insert_job(conn->get(), job));
        if (!extra.empty()) {
            ASSERT_TRUE(db::execute(conn->get(), extra, id));
        }
    }
    bool reached(const std::string& step) {
        return wait_until([&] {
            const auto all = steps.all();
            return std::find(all.begin(), all.end(), step) != all.end();
        });
    }
};

TEST_F(DesktopAgentTest, StepsRunInOrderOnAThreadOfTheirOwn) {
    DesktopAgent agent(state, *app, options());
    ASSERT_TRUE(reached("update check"));
    EXPECT_EQ(steps.all(),
              (std::vector<std::string>{"tray", "cron " + app->db_path().string(), "update check"}));
    for (const auto id : steps.threads()) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(std::filesystem::exists(app->db_path()));
    // The agent, its emitter included, holds no share of the application that owns it.
    EXPECT_EQ(app.use_count(), 1);
    // The emitter started before the registration, which ended before the tray.
    const auto lines = logs.lines();
    std::vector<std::string> seen;
    for (const auto& l : lines) {
        for (const char* wanted : {"Self-registration successful: agent_id=agent-1",
                                   "Starting transfer progress emitter", "Cron scheduler started"})
            if (l.message == wanted) seen.push_back(l.message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Starting transfer progress emitter",
                                              "Self-registration successful: agent_id=agent-1",
                                              "Cron scheduler started"}));
    EXPECT_TRUE(agent.stop().all_stopped());
}

// A kill during the write of config.toml leaves a temporary file that holds a key: the next start
// removes it before anything else reads or writes the file.
TEST_F(DesktopAgentTest, TheStartRemovesALeftoverTemporaryConfigFile) {
    const auto leftover =
        sandbox.write_file("config/kestrin-agent/.config.toml.0123456789abcdef.tmp", "api_key = \"k\"\n");
    DesktopAgent agent(state, *app, options());
    ASSERT_TRUE(reached("update check"));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(agent.stop().all_stopped());
}

// The registration waits for a dashboard that never answers: the caller is not held, nothing
// after the registration starts, and the way out does not wait for it.
TEST_F(DesktopAgentTest, AStalledRegistrationHoldsNeitherTheCallerNorTheEnd) {
    dash.script("POST", "/api/agents/register", {Reply::stalled_body()});
    auto agent = std::make_unique<DesktopAgent>(state, *app, options());
    ASSERT_TRUE(wait_until([&] { return dash.request_count() == 1; }));
    EXPECT_TRUE(steps.all().empty());
    EXPECT_TRUE(agent->stop().all_stopped());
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
        // A session is one agent's life: each case's agent has its own.
        auto own_state = std::make_shared<AppState>();
        DesktopAgent agent(own_state, *handle, std::move(o));
        ASSERT_TRUE(wait_until([&] { return seen.all().size() == c.before.size() + 1; })) << c.name;
        agent.stop();
        auto all = seen.all();
        EXPECT_TRUE(all.back().starts_with(c.failure)) << c.name << ": " << all.back();
        all.pop_back();
        EXPECT_EQ(all, c.before) << c.name;
        EXPECT_TRUE(steps.all().empty()) << c.name;  // no cron scheduler, no update check
    }
}

// The end is bounded: a step that does not stop when asked (as a call stuck in the kernel) is
// waited for only within the time-out and a short grace, then named in an ERROR line, and the
// end returns without it.
TEST_F(DesktopAgentTest, TheEndNamesAThreadThatDoesNotStopAndDoesNotWaitForIt) {
    auto gate = std::make_shared<kestrin::testing::Gate>();
    auto o = options(0);
    o.setup_tray = [gate](std::stop_token) -> std::expected<void, std::string> {
        gate->wait();
        return {};
    };
    DesktopAgent agent(state, *app, std::move(o));
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 1; }));
    auto stopped = std::async(std::launch::async, [&] { return agent.stop(); });
    const bool in_time = stopped.wait_for(kestrin::testing::kFailAfter) == std::future_status::ready;
    gate->open();
    ASSERT_TRUE(in_time) << "the end waited for a thread that does not stop";
    EXPECT_EQ(stopped.get().still_running, (std::vector<std::string>{"start-up"}));
    EXPECT_TRUE(
        logs.contains("The shutdown's time-out has passed with 1 threads still running: start-up; the "
                      "program ends without waiting for them"));
    // Let go, it ends: the session then has nothing left that uses the agent.
    EXPECT_TRUE(
        state->session->close(std::chrono::steady_clock::now() + kestrin::testing::kFailAfter).all_stopped());
}

// An agent dropped while a step that did not stop still runs waits for that step, which uses
// the agent's options, rather than going under it (the sanitizer reports the use otherwise).
TEST_F(DesktopAgentTest, DroppedWhileAStepDoesNotStopItWaitsForThatStep) {
    auto gate = std::make_shared<kestrin::testing::Gate>();
    auto after = std::make_shared<std::atomic<bool>>(false);
    auto o = options(0);
    o.setup_tray = [gate, after](std::stop_token) -> std::expected<void, std::string> {
        gate->wait();
        *after = true;
        return {};
    };
    auto agent = std::make_unique<DesktopAgent>(state, *app, std::move(o));
    ASSERT_TRUE(wait_until([&] { return gate->waiting() == 1; }));
    EXPECT_EQ(agent->stop().still_running, (std::vector<std::string>{"start-up"}));
    auto dropped = std::async(std::launch::async, [&] { agent.reset(); });
    // A drop that does not wait is over by now, on a quiet machine; one that waits goes on.
    static_cast<void>(dropped.wait_for(std::chrono::milliseconds(500)));
    gate->open();
    ASSERT_EQ(dropped.wait_for(kestrin::testing::kFailAfter), std::future_status::ready);
    EXPECT_TRUE(*after);
    EXPECT_TRUE(
        state->session->close(std::chrono::steady_clock::now() + kestrin::testing::kFailAfter).all_stopped());
}

// A Run Now that ends within the shutdown time-out keeps its own outcome: the end waits for
// its row, and stores no failed one in its place.
TEST_F(DesktopAgentTest, ARunThatEndsWithinTheTimeOutStoresItsOwnRowBeforeTheEndReturns) {
    const auto src = kestrin::testing::write_random_file(sandbox.path("in.jpg"), 2'000'000);
    const auto dst = sandbox.path("out.jpg");
    // 1 MB/s: the run lasts a few seconds, well inside the time-out.
    {
        std::filesystem::create_directories(*app->local_data_dir());
        auto conn = db::get_connection(app->local_data_dir());
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(
            kestrin::testing::store_paced_copy_job(conn->get(), "paced", src, dst, 1, "0 0 1 1 * 2020"));
    }
    DesktopAgent agent(state, *app, options(60));
    ASSERT_TRUE(reached("update check"));
    std::expected<std::string, std::string> outcome = std::unexpected(std::string("not answered"));
    std::jthread command([&] { outcome = run_job_now(*state, *app, "paced"); });
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(dst, ec) > 0 && !ec;
    }));
    EXPECT_TRUE(agent.stop().all_stopped());

    auto conn = db::get_connection(app->local_data_dir());
    ASSERT_TRUE(conn) << conn.error();
    const auto stored = jobs::persistence::get_job_runs(conn->get(), "paced");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 1u) << "the row is written before the end returns";
    EXPECT_EQ((*stored)[0].status, jobs::JobRunStatus::success);
    EXPECT_FALSE((*stored)[0].error_message.has_value());
    command.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, (*stored)[0].id);
    EXPECT_EQ(kestrin::testing::sha256_file(dst), kestrin::testing::sha256_file(src));
}

// A Run Now still waiting in its retry back-off at the deadline: stored as failed by the end,
// then stopped through its command's token, so that the commands' threads are joined at once.
TEST_F(DesktopAgentTest, TheEndStopsARunNowInItsBackOffAndItsCommandEnds) {
    // Nothing listens on the port; the back-off before the second attempt lasts ten minutes.
    store_job("unreachable", "sftp", kestrin::testing::write_random_file(sandbox.path("in.bin"), 1000),
              "/out.bin",
              "UPDATE jobs SET host = '127.0.0.1', port = " +
                  std::to_string(kestrin::testing::free_loopback_port()) +
                  ", username = 'agent', retry_backoff_ms = 600000 WHERE id = ?1");
    DesktopAgent agent(state, *app, options(0));
    ASSERT_TRUE(reached("update check"));
    std::mutex answer_mutex;
    std::optional<std::pair<bool, std::string>> answer;
    ASSERT_TRUE(
        invoke_handler("run_job_now", R"({"id":"unreachable"})", state, app, [&](bool ok, std::string text) {
            std::lock_guard lock(answer_mutex);
            answer.emplace(ok, std::move(text));
        }));
    ASSERT_TRUE(wait_until([&] { return logs.contains("failed with transient error"); }));
    // The end closes the session, the commands' threads among its parts.
    auto stopped = std::async(std::launch::async, [&] { return agent.stop(); });
    ASSERT_EQ(stopped.wait_for(kestrin::testing::kFailAfter), std::future_status::ready)
        << "the command was not stopped";
    EXPECT_TRUE(stopped.get().all_stopped());
    std::lock_guard lock(answer_mutex);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::make_pair(false, std::string(kEndedDuringRunText)));
    auto conn = db::get_connection(app->local_data_dir());
    ASSERT_TRUE(conn) << conn.error();
    const auto stored = jobs::persistence::get_job_runs(conn->get(), "unreachable");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].status, jobs::JobRunStatus::failed);
    EXPECT_EQ((*stored)[0].error_message, std::string(kEndedDuringRunText));
}

// The window shows at once, so a run may start while the registration still waits: its
// updates reach the page all the same.
TEST_F(DesktopAgentTest, UpdatesReachThePageWhileTheRegistrationWaits) {
    dash.script("POST", "/api/agents/register", {Reply::stalled_body()});
    DesktopAgent agent(state, *app, options());
    ASSERT_TRUE(wait_until([&] { return dash.request_count() == 1; }));
    auto id = state->queue.add_transfer(core::Transfer::create("/src/a", "/dst/a", "local"));
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(
        state->queue.update_transfer(*id, [](core::Transfer& t) -> std::expected<void, core::QueueError> {
            t.bytes_transferred = 512;
            t.status = core::TransferStatus::completed;
            return {};
        }));
    const auto sent = [&](std::string_view name) {
        const auto events = app->events();
        return std::any_of(events.begin(), events.end(), [&](const Event& e) { return e.name == name; });
    };
    EXPECT_TRUE(wait_until([&] { return sent("transfer:progress") && sent("transfer:complete"); }));
    EXPECT_TRUE(steps.all().empty());  // the registration still waits
    EXPECT_TRUE(agent.stop().all_stopped());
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
    auto& runs = state->session->runs_in_flight();
    ASSERT_TRUE(runs.begin(run("ended-first"), app->local_data_dir()));
    ASSERT_TRUE(runs.begin(run("still-going"), app->local_data_dir()));
    ASSERT_TRUE(runs.finish("ended-first"));
    runs.stored("ended-first");  // its own end wrote its row (not here: the test has no copy)

    DesktopAgent agent(state, *app, options(0));
    ASSERT_TRUE(reached("update check"));
    agent.stop();

    const auto stored = jobs::persistence::get_job_runs(conn->get(), "job-1");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].id, "still-going");
    EXPECT_EQ((*stored)[0].status, jobs::JobRunStatus::failed);
    EXPECT_EQ((*stored)[0].error_message, "The program ended during this run");
    EXPECT_TRUE((*stored)[0].completed_at.has_value());
    // The copy's own end comes later and stores nothing more, and no run begins after the end.
    EXPECT_FALSE(runs.finish("still-going"));
    EXPECT_FALSE(runs.begin(run("too-late"), app->local_data_dir()));
    EXPECT_EQ(logs.messages("kestrin_agent", "WARN"),
              std::vector<std::string>{"Job run still-going of job job-1 stored as failed: the program ended "
                                       "during it"});
}

}  // namespace
}  // namespace kestrin::ui::settings_test
