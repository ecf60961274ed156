/*
 * Tests run_headless end to end in a sandbox with a fake dashboard. The RunTest fixture builds a
 * config and RunOptions. The task sleeper in those options records each interval and then blocks
 * until its task is stopped. The shutdown listener returns a stop token that a helper thread trips
 * once the agent reports it is running and a per-test ready predicate holds. The run helper wraps
 * on_running to raise the running flag, marks the run as ended when it returns, and joins the
 * helper thread, so each check sees a run that is fully over. The tests compare log sequences,
 * dashboard requests and files on disk, and cover failures during start-up and a shutdown bounded
 * by a time-out.
 */
#include "headless/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "db/connection.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/gate.hpp"
#include "fixtures/local_job.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/shutdown_timeout.hpp"
#include "headless/support.hpp"
#include "platform/interruptible_sleep.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;
using kestrin::core::Transfer;
using kestrin::core::TransferQueue;
using kestrin::headless::HeadlessConfig;
using kestrin::headless::RunOptions;
using kestrin::testing::FakeDashboard;
using kestrin::testing::Gate;
using kestrin::testing::is_update_line;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;
using namespace kestrin::headless::test;

namespace {

// Leaves out the lines is_update_line matches, so the expected sequences do not depend on them.
std::vector<std::string> run_lines(const LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& m : cap.messages(kTarget))
        if (!is_update_line(m)) out.push_back(m);
    return out;
}

// The closing lines of a shutdown with an empty queue and the 60s time-out that options sets.
const std::vector<std::string> kQuietShutdown = {
    "Step 4: Transfer status before shutdown wait:",
    "  - Completed: 0",
    "  - Running: 0 (will wait for completion)",
    "  - Pending (queued/paused): 0 (will not start)",
    "  - Failed: 0",
    "Step 5: Waiting for running transfers to complete (timeout: 60s)",
    "Step 6: Final transfer status after shutdown wait:",
    "  - Completed: 0",
    "  - Still running: 0 (timed out)",
    "  - Pending (not started): 0",
    "  - Failed: 0",
    "All running transfers completed before shutdown timeout",
    "Headless agent stopped gracefully",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RunTest : public SandboxTest {
  protected:
    // Sets no API key, so a test that needs registration sets one itself.
    HeadlessConfig config() const {
        HeadlessConfig c;
        c.dashboard_url = dash.url();
        c.data_dir = sandbox.path("data");
        c.agent_name = "test-agent";
        return c;
    }
    // Options that never really wait: the tasks' interval sleeps are recorded and then hold
    // until the task is stopped; the shutdown comes once `ready` holds.
    RunOptions options(std::function<bool()> ready = [] { return true; }) {
        RunOptions o;
        o.tasks.client_options = quick_options();
        // The interval is first given to task_waits' sleeper only to be recorded, and its result
        // is dropped; the one-hour sleep that can be interrupted then holds the task until it is
        // stopped, so each task makes a single pass.
        o.tasks.sleeper = [w = task_waits](std::chrono::milliseconds d, std::stop_token stop) {
            static_cast<void>(w.sleeper()(d, stop));
            return kestrin::platform::interruptible_sleep(1h, stop);
        };
        // Each call makes a fresh Shutdown state, shared with the helper thread through the
        // shared_ptr.
        o.listen_for_shutdown = [this, ready]() -> std::expected<std::stop_token, std::string> {
            shutdown_ = std::make_shared<Shutdown>();
            asker_ = std::jthread([s = shutdown_, ready] {
                // A run that ended in its start-up is not waited for.
                EXPECT_TRUE(kestrin::testing::wait_until(
                    [&] { return s->ended.load() || (s->running.load() && ready()); }, 60s));
                s->source.request_stop();
            });
            return shutdown_->source.get_token();
        };
        // 60 matches the "(timeout: 60s)" line in kQuietShutdown.
        o.shutdown_timeout_secs = [] { return std::uint64_t{60}; };
        return o;
    }
    // run_headless, with the shutdown asked for once the agent runs and `ready` holds.
    std::expected<void, std::string> run(const HeadlessConfig& c, RunOptions o) {
        // The test's own callback runs first, for example to fill the queue, before running is
        // set; that way the shutdown cannot come before the queue holds what the test put there.
        o.on_running = [this, inner = std::move(o.on_running)](TransferQueue& q) {
            if (inner) inner(q);
            if (shutdown_) shutdown_->running = true;
        };
        auto result = kestrin::headless::run_headless(c, std::move(o));
        // Set after the run returns, so a helper thread still waiting ends; joining it makes its
        // expectations finish before the test checks anything.
        if (shutdown_) shutdown_->ended = true;
        if (asker_.joinable()) asker_.join();
        return result;
    }
    // The update check is left out, so the route lists hold only what the registration and the
    // tasks send.
    std::vector<std::string> dashboard_routes() const {
        std::vector<std::string> out;
        for (const auto& r : routes(dash))
            if (r != "POST /api/updates/check") out.push_back(r);
        return out;
    }

    FakeDashboard dash;
    RecordingSleeper task_waits;
    // The flags are atomics because the helper thread reads them while the run writes them.
    struct Shutdown {
        std::stop_source source;
        std::atomic<bool> running{false};
        std::atomic<bool> ended{false};
    };
    std::shared_ptr<Shutdown> shutdown_;
    std::jthread asker_;
};

// Both ways of being unregistered must give the same start-up: no dashboard request, no task
// sleep, and a database file on disk.
TEST_F(RunTest, AnUnregisteredAgentStartsNoDashboardTask) {
    for (const bool with_key : {false, true}) {
        SCOPED_TRACE(with_key ? "--no-register with a key" : "no key");
        auto c = config();
        if (with_key) {
            c.api_key = "cust-key";
            c.auto_register = false;
        }
        LogCapture cap;
        ASSERT_TRUE(run(c, options()));
        const std::string db = sandbox.path("data/agent.db").string();
        EXPECT_EQ(run_lines(cap),
                  concat({"Starting Kestrin agent in headless mode", "Dashboard URL: " + dash.url(),
                          "Initializing database at " + db, "Database initialized",
                          "Transfer queue initialized", "Cron scheduler started", "File watcher started",
                          "Dashboard not registered, skipping heartbeat",
                          "Headless agent running. Press Ctrl+C to stop.",
                          "Received SIGINT (Ctrl+C), initiating graceful shutdown",
                          "Step 1: Initiating graceful shutdown", "Step 2: Stopping file watcher",
                          "File watcher stopped", "Step 3: Stopping background tasks"},
                         kQuietShutdown));
        EXPECT_TRUE(dashboard_routes().empty());
        EXPECT_TRUE(task_waits.waits().empty());
        EXPECT_TRUE(fs::exists(db));
        EXPECT_TRUE(cap.contains("Initiating graceful shutdown"));  // the queue's own line
    }
}

TEST_F(RunTest, ARegisteredAgentSavesItsCredentialsAndStartsBothTasks) {
    auto c = config();
    c.api_key = "cust-key";
    LogCapture cap;
    // The shutdown comes once both tasks sleep their first interval.
    ASSERT_TRUE(run(c, options([&] { return task_waits.waits().size() == 2; })));
    auto waits = task_waits.waits();
    // The two tasks run on separate threads, so their record order is not fixed; sorting gives 30s
    // for the config poll and 60s for the heartbeat.
    std::sort(waits.begin(), waits.end());
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{30s, 60s}));

    const auto lines = run_lines(cap);
    // The first seven lines are the start-up lines up to "File watcher started", as in the
    // unregistered test; the next eleven run from registration to the watcher's stop.
    const std::vector<std::string> middle(lines.begin() + 7, lines.begin() + 18);
    const std::string config_toml = sandbox.path("home/.config/kestrin-agent/config.toml").string();
    EXPECT_EQ(
        middle,
        (std::vector<std::string>{
            "Registering with dashboard...", "Registered successfully: agent_id=agent-1",
            "Agent credentials saved to " + config_toml, "Trigger watcher callbacks registered",
            "Starting heartbeat task (interval: 60s)", "Starting config poll task (interval: 30s)",
            "Headless agent running. Press Ctrl+C to stop.",
            "Received SIGINT (Ctrl+C), initiating graceful shutdown", "Step 1: Initiating graceful shutdown",
            "Step 2: Stopping file watcher", "File watcher stopped"}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 18, lines.begin() + 21),
              (std::vector<std::string>{"Step 3: Stopping background tasks", "Stopping heartbeat task",
                                        "Stopping config poll task"}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 21, lines.end()), kQuietShutdown);

    ASSERT_EQ(dashboard_routes(), (std::vector<std::string>{"POST /api/agents/register"}));
    const auto body = dash.requests()[0].json();
    EXPECT_EQ(body["customerIdentifier"], "cust-key");
    EXPECT_EQ(body["name"], "kestrin-agent-build-example-org");  // the host name, not the agent name
    const std::string saved =
        kestrin::testing::read_file(sandbox.path("home/.config/kestrin-agent/config.toml"));
    EXPECT_NE(saved.find("agent_id = \"agent-1\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("agent_key = \"agent-key-1\""), std::string::npos) << saved;
    // Neither the customer key nor the agent key returned by registration may show up in any log
    // line.
    EXPECT_FALSE(cap.contains("cust-key"));
    EXPECT_FALSE(cap.contains("agent-key-1"));
}

// The jobs route for agent-1 returns one local copy job; with a 5ms sleeper the tasks loop
// quickly, so the config poll fetches the job and the scheduler runs it.
TEST_F(RunTest, TheTasksTalkWithTheAgentKeyAndRunTheDashboardsJobs) {
    const fs::path src = sandbox.write_file("src.txt", "payload");
    dash.script(
        "GET", "/api/jobs/agent/agent-1",
        {Reply::envelope({{"jobs", nlohmann::json::array({{{"id", "j1"},
                                                           {"name", "copy"},
                                                           {"schedule", "* * * * *"},
                                                           {"source", src.string()},
                                                           {"destination", sandbox.path("dst.txt").string()},
                                                           {"protocol", "local"},
                                                           {"enabled", true}}})}})});
    auto c = config();
    c.api_key = "cust-key";
    LogCapture cap;
    // The job's last report reaches the dashboard before its success line is logged,
    // so wait for both before asking for the shutdown.
    auto o = options([&] {
        if (!cap.contains("Job j1 completed successfully")) return false;
        for (const auto& r : dash.requests())
            if (r.target == "/api/jobs/j1/runs/run-1") return true;
        return false;
    });
    o.tasks.sleeper = short_sleeper(5ms);
    ASSERT_TRUE(run(c, o));
    EXPECT_EQ(kestrin::testing::read_file(sandbox.path("dst.txt")), "payload");
    for (const auto& r : dash.requests()) {
        // Registration and the update check are skipped; each other request must carry kKey.
        if (r.target == "/api/agents/register" || r.target == "/api/updates/check") continue;
        EXPECT_EQ(r.header("X-API-Key"), kKey) << r.target;
    }
    EXPECT_TRUE(cap.contains("Job j1 completed successfully"));
}

// The job's destination is the agent's own database file, and the transfer must fail with that
// reason rather than copy over it.
TEST_F(RunTest, ADashboardJobNeverWritesOverTheAgentsDatabase) {
    const fs::path src = sandbox.write_file("src.txt", "payload");
    const std::string db = sandbox.path("data/agent.db").string();
    dash.script("GET", "/api/jobs/agent/agent-1",
                {Reply::envelope({{"jobs", nlohmann::json::array({{{"id", "j1"},
                                                                   {"name", "onto the database"},
                                                                   {"schedule", "* * * * *"},
                                                                   {"source", src.string()},
                                                                   {"destination", db},
                                                                   {"protocol", "local"},
                                                                   {"enabled", true}}})}})});
    auto c = config();
    c.api_key = "cust-key";
    LogCapture cap;
    auto o = options([&] { return cap.contains("Job j1 failed"); });
    o.tasks.sleeper = short_sleeper(5ms);
    ASSERT_TRUE(run(c, o));
    EXPECT_TRUE(cap.contains("Job j1 failed: Transfer failed: Destination path invalid: " + db +
                             " is the agent's own file " + db));
    EXPECT_FALSE(cap.contains("Job j1 completed successfully"));

    // The database is whole: the next start opens it as before.
    dash.script("GET", "/api/jobs/agent/agent-1", {Reply::envelope({{"jobs", nlohmann::json::array()}})});
    LogCapture again;
    ASSERT_TRUE(run(c, options()));
    EXPECT_TRUE(again.contains("Database initialized"));
}

// A 500 on registration is logged as two warnings and the run goes on unregistered: no heartbeat,
// no trigger callbacks, and no credentials file.
TEST_F(RunTest, AFailedRegistrationLeavesTheAgentUnregistered) {
    dash.script("POST", "/api/agents/register", {Reply::text(500, "down for maintenance")});
    auto c = config();
    c.api_key = "cust-key";
    LogCapture cap;
    ASSERT_TRUE(run(c, options()));
    std::vector<std::string> warns;
    for (const auto& m : cap.messages(kTarget, "WARN"))
        if (!is_update_line(m)) warns.push_back(m);
    EXPECT_EQ(warns, (std::vector<std::string>{
                         "Failed to register with dashboard: Registration failed: 500 Internal "
                         "Server Error - down for maintenance",
                         "Continuing without dashboard connection..."}));
    EXPECT_TRUE(cap.contains("Dashboard not registered, skipping heartbeat"));
    EXPECT_FALSE(cap.contains("Trigger watcher callbacks registered"));
    EXPECT_FALSE(fs::exists(sandbox.path("home/.config/kestrin-agent/config.toml")));
}

TEST_F(RunTest, AShutdownRequestCutsAHangingRegistrationShort) {
    // The dashboard takes the registration and never answers it.
    dash.script("POST", "/api/agents/register", {Reply::envelope({}).after(10min)});
    auto c = config();
    c.api_key = "cust-key";
    LogCapture cap;
    auto o = options([&] { return dash.request_count() > 0; });
    // The request comes while the registration waits, before the agent runs.
    o.listen_for_shutdown = [this]() -> std::expected<std::stop_token, std::string> {
        shutdown_ = std::make_shared<Shutdown>();
        asker_ = std::jthread([s = shutdown_, this] {
            EXPECT_TRUE(kestrin::testing::wait_until([&] { return dash.request_count() > 0; }, 60s));
            s->source.request_stop();
        });
        return shutdown_->source.get_token();
    };
    // Neither the answer nor the request's time-out comes within the bound below.
    o.tasks.client_options.request_timeout = 10min;
    // Run on another thread so a registration that hangs fails the bound below instead of blocking
    // the test.
    auto ran = std::async(std::launch::async, [&] { return run(c, o); });
    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready) << "the registration was not cut short";
    ASSERT_TRUE(ran.get());
    EXPECT_TRUE(cap.contains("Continuing without dashboard connection..."));
    EXPECT_TRUE(cap.contains("Dashboard not registered, skipping heartbeat"));
    EXPECT_TRUE(cap.contains("Received SIGINT (Ctrl+C), initiating graceful shutdown"));
    EXPECT_EQ(run_lines(cap).back(), "Headless agent stopped gracefully");
}

// In both cases start-up fails before running is set, so the run helper's ended flag is what
// releases the helper thread.
TEST_F(RunTest, StartUpFailuresEndTheRun) {
    {
        SCOPED_TRACE("credentials file cannot be written");
        // A file where the config folder should be makes saving the credentials fail after
        // registration has succeeded, and the run ends before any task starts.
        sandbox.write_file("home/.config/kestrin-agent", "a file where the folder should be");
        auto c = config();
        c.api_key = "cust-key";
        LogCapture cap;
        auto r = run(c, options());
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().empty());
        EXPECT_TRUE(cap.contains("Registered successfully: agent_id=agent-1"));
        EXPECT_FALSE(cap.contains("Starting heartbeat task"));
        EXPECT_FALSE(cap.contains("Headless agent running"));
    }
    {
        SCOPED_TRACE("data directory is a file");
        sandbox.write_file("blocked", "x");
        auto c = config();
        c.data_dir = sandbox.path("blocked");
        auto r = run(c, options());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("Failed to create database directory: ")) << r.error();
    }
}

// A start-up that fails once the cron scheduler and the watcher run ends with its error, and
// the scheduler's thread, which goes on using the queue, the register of own files and the
// folder check after its stop, still finds them there: the run's session ends its threads
// before what they use goes (the sanitizer reports a use of a part gone first).
TEST_F(RunTest, AStartUpThatFailsAfterItsThreadsStartedLeavesThemWhatTheyUse) {
    std::atomic<bool> used{false};
    auto o = options();
    // A CA file that does not exist makes creating the dashboard client fail after the scheduler
    // and the watcher have started, even with no key set, as the expected error shows.
    o.tasks.client_options.ca_file = sandbox.path("no-such-ca.pem");
    o.start_cron = [&used](kestrin::db::AgentDb db, TransferQueue& queue,
                           kestrin::core::OwnFiles& own_files) {
        return kestrin::jobs::CronSchedulerHandle(
            kestrin::platform::StoppableThread([&, db](std::stop_token stop) {
                kestrin::platform::wait_for_stop(stop);
                for (int i = 0; i < 100; ++i) {
                    static_cast<void>(queue.status_counts());
                    static_cast<void>(own_files.is_own("/nowhere/file"));
                    static_cast<void>(db.still_held());
                }
                used = true;
            }));
    };
    LogCapture cap;
    auto r = run(config(), o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to create dashboard client: ")) << r.error();
    EXPECT_TRUE(cap.contains("File watcher started"));
    EXPECT_TRUE(used);
}

TEST_F(RunTest, WithoutADataDirectoryTheDatabaseLivesInTheProfileFolder) {
    auto c = config();
    c.data_dir.reset();
    // Without a data folder, the path is a fixed profile folder under the sandbox's home.
    EXPECT_EQ(kestrin::headless::headless_db_path(c), sandbox.path("home/.kestrin-agent/agent.db"));
    ASSERT_TRUE(run(c, options()));
    EXPECT_TRUE(fs::exists(sandbox.path("home/.kestrin-agent/agent.db")));
}

// A listener that cannot wait is logged as one ERROR line, and the run still goes through its
// graceful shutdown.
TEST_F(RunTest, AFailedSignalWaitStillShutsDown) {
    auto o = options();
    o.listen_for_shutdown = []() -> std::expected<std::stop_token, std::string> {
        return std::unexpected("signalfd: boom");
    };
    LogCapture cap;
    ASSERT_TRUE(run(config(), o));
    EXPECT_EQ(cap.messages(kTarget, "ERROR"),
              (std::vector<std::string>{"Error waiting for shutdown signal: signalfd: boom"}));
    EXPECT_TRUE(cap.contains("Headless agent stopped gracefully"));
}

// Used as a prefix: the full line also carries the time-out.
constexpr const char* kWaitLine = "Step 5: Waiting for running transfers to complete";

// One transfer in each state; `finish`, when given, ends the running one once it holds.
void fill_queue(TransferQueue& q, std::function<bool()> finish, std::vector<std::jthread>& threads) {
    // Creates a transfer, drives it into one state through op, adds it to the queue and returns
    // its id; op's failure fails the test.
    const auto add = [&](auto&& op) -> kestrin::platform::Uuid {
        auto t = Transfer::create("/s", "/d", "local");
        EXPECT_TRUE(op(t));
        return *q.add_transfer(std::move(t));
    };
    add([](Transfer& t) {
        if (auto s = t.start(); !s) return s;
        return t.complete();
    });
    add([](Transfer& t) { return t.fail("x"); });
    // This one is left untouched, so it is the pending transfer.
    add([](Transfer&) { return std::expected<void, kestrin::core::QueueError>{}; });
    // The id of the running transfer is kept so the thread below can complete it.
    const auto running = add([](Transfer& t) { return t.start(); });
    if (finish) {
        // The thread lives in the caller's vector of jthreads, which joins it when that vector
        // goes; it completes the running transfer once finish holds.
        threads.emplace_back([&q, running, when = std::move(finish)] {
            EXPECT_TRUE(kestrin::testing::wait_until(when));
            static_cast<void>(q.update_transfer(running, [](Transfer& t) { return t.complete(); }));
        });
    }
}

// A time-out of 0 with no finishing leaves one transfer still running; a time-out of 3600 or of
// the largest uint64 value, with the transfer finishing during the wait, moves the completed count
// from 1 to 2.
TEST_F(RunTest, ShutdownWaitsForRunningTransfersWithinTheTimeOut) {
    struct Case {
        const char* name;
        std::uint64_t timeout;
        bool finish;  // during the wait for running transfers, else never
        std::vector<std::string> tail;
    };
    const std::vector<Case> cases = {
        {"outlives the time-out",
         0,
         false,
         {"Step 5: Waiting for running transfers to complete (timeout: 0s)",
          "Step 6: Final transfer status after shutdown wait:", "  - Completed: 1",
          "  - Still running: 1 (timed out)", "  - Pending (not started): 1", "  - Failed: 1",
          "Shutdown timeout reached with 1 transfers still running",
          "These transfers will be interrupted by process exit", "Headless agent stopped gracefully"}},
        {"finishes during the wait",
         3600,
         true,
         {"Step 5: Waiting for running transfers to complete (timeout: 3600s)",
          "Step 6: Final transfer status after shutdown wait:", "  - Completed: 2",
          "  - Still running: 0 (timed out)", "  - Pending (not started): 1", "  - Failed: 1",
          "All running transfers completed before shutdown timeout", "Headless agent stopped gracefully"}},
        {"a huge time-out saturates",
         std::numeric_limits<std::uint64_t>::max(),
         true,
         {"Step 5: Waiting for running transfers to complete (timeout: 18446744073709551615s)",
          "Step 6: Final transfer status after shutdown wait:", "  - Completed: 2",
          "  - Still running: 0 (timed out)", "  - Pending (not started): 1", "  - Failed: 1",
          "All running transfers completed before shutdown timeout", "Headless agent stopped gracefully"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::jthread> threads;
        auto o = options();
        o.shutdown_timeout_secs = [t = c.timeout] { return t; };
        LogCapture cap;
        // The transfer ends once the wait for it has begun; a wait that missed the end would
        // last the whole time-out.
        std::function<bool()> during_wait;
        // The transfer ends only after the wait line has been logged, so the wait itself must see
        // it end.
        if (c.finish) during_wait = [&cap] { return cap.contains(kWaitLine); };
        o.on_running = [&](TransferQueue& q) { fill_queue(q, during_wait, threads); };
        ASSERT_TRUE(run(config(), o));
        const auto lines = run_lines(cap);
        // The expected tail plus the five Step 4 lines before it.
        ASSERT_GE(lines.size(), c.tail.size() + 5);
        // For the first case the tail has 9 lines, so the Step 4 block runs from end − 14 up to
        // end − 9.
        EXPECT_EQ(
            std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()) - 5,
                                     lines.end() - static_cast<long>(c.tail.size())),
            (std::vector<std::string>{"Step 4: Transfer status before shutdown wait:", "  - Completed: 1",
                                      "  - Running: 1 (will wait for completion)",
                                      "  - Pending (queued/paused): 1 (will not start)", "  - Failed: 1"}));
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()), lines.end()),
                  c.tail);
    }
}

// The shutdown is bounded: a thread that does not stop when asked (as a copy stuck in the
// kernel) is waited for only within the time-out and a short grace; it is then named in an
// ERROR line before the closing line, and handed over for the process to end without it.
TEST_F(RunTest, AThreadThatDoesNotStopIsNamedAndNotWaitedForPastTheBound) {
    auto gate = std::make_shared<Gate>();
    auto o = options();
    // A time-out of 0 makes the bounded wait for the threads end at once.
    o.shutdown_timeout_secs = [] { return std::uint64_t{0}; };
    o.start_cron = [gate](kestrin::db::AgentDb, TransferQueue&, kestrin::core::OwnFiles&) {
        return kestrin::jobs::CronSchedulerHandle(
            kestrin::platform::StoppableThread([gate](std::stop_token) { gate->wait(); }));
    };
    std::vector<std::string> left;
    std::optional<std::string> record;
    // Called with the names of the threads still running; opening the gate at the end lets the run
    // finish as it releases its parts.
    o.on_threads_left = [&](const std::vector<std::string>& names) {
        left = names;
        // The process would end here without its destructors: the folder's record is already
        // empty, so it names no process that is gone.
        record = kestrin::testing::read_file(sandbox.path("data") / "agent.lock");
        gate->open();  // the run waits for it as it lets its parts go
    };
    LogCapture cap;
    auto ran = std::async(std::launch::async, [&] { return run(config(), o); });
    // If the run does not return within kFailAfter, the gate is opened anyway so the thread and
    // the async call can end before the test fails.
    if (ran.wait_for(kestrin::testing::kFailAfter) != std::future_status::ready) {
        gate->open();
        FAIL() << "the shutdown waited for a thread that does not stop";
    }
    ASSERT_TRUE(ran.get());
    EXPECT_EQ(left, (std::vector<std::string>{"cron scheduler"}));
    // An empty record is expected by the time the callback is called.
    EXPECT_EQ(record, std::optional<std::string>(""));
    const auto lines = run_lines(cap);
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(
        lines[lines.size() - 2],
        "The shutdown's time-out has passed with 1 threads still running: cron scheduler; the program ends "
        "without waiting for them");
    EXPECT_EQ(lines.back(), "Headless agent stopped gracefully");
}

// Accepted input is digits with one optional leading plus, leading zeros included, up to the
// largest uint64 value; one past that, a minus sign, a suffix, spaces, an empty string, a lone
// plus and a doubled plus all fall back to 60.
TEST(ShutdownTimeout, ReadsAnUnsignedNumberOrFallsBackToSixty) {
    using kestrin::headless::parse_shutdown_timeout;
    const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
        {std::nullopt, 60},
        {"+10", 10},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 60},
        {"-5", 60},
        {"10s", 60},
        {" 10", 60},
        {"10 ", 60},
        {"", 60},
        {"+", 60},
        {"++1", 60},
        {"\xff", 60},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text.value_or("<unset>"));
        EXPECT_EQ(parse_shutdown_timeout(text ? std::optional<std::string_view>(*text) : std::nullopt), want);
    }
    // The environment variable is set only for this scope and is read through the same rules, so
    // "+3" gives 3.
    kestrin::testing::ScopedEnv env("KESTRIN_SHUTDOWN_TIMEOUT_SECS", "+3");
    EXPECT_EQ(kestrin::headless::shutdown_timeout_from_env(), 3u);
    // The largest time-out must become a wait longer than a hundred years, and the test expects
    // adding it to the current time to raise nothing.
    const auto far = kestrin::headless::shutdown_wait(std::numeric_limits<std::uint64_t>::max());
    EXPECT_GT(far, std::chrono::hours(24 * 365 * 100));
    EXPECT_NO_THROW(static_cast<void>(std::chrono::steady_clock::now() + far));
}

}  // namespace

namespace {

// Without registration, the real cron scheduler must still run a job stored directly in the
// database, both for a plain data folder and for one whose name is not valid UTF-8.
TEST_F(RunTest, TheCronSchedulerRunsTheStoredJobsOfAnUnregisteredAgent) {
    struct Case {
        const char* name;
        std::string data_dir;
    };
    // The folder's name reaches every open as it stands; only the log line shows it as text.
    const std::vector<Case> cases = {{"plain folder name", "data"},
                                     {"folder name that is not UTF-8", "data-\xff\xfe"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = sandbox.write_file("cron-src.jpg", "from cron");
        const fs::path dst = sandbox.path("cron-dst.jpg");
        fs::remove(dst);
        const fs::path db = sandbox.path(c.data_dir) / "agent.db";
        {
            auto conn = kestrin::db::open_connection(db);
            ASSERT_TRUE(conn);
            ASSERT_TRUE(
                kestrin::testing::store_local_copy_job(conn->get(), "local-1", "local copy", src, dst));
        }
        // Set by on_running and read by the ready predicate on the helper thread, so the shutdown
        // comes once one transfer has completed.
        TransferQueue* queue = nullptr;
        auto o = options([&] { return queue && queue->status_counts().completed == 1; });
        o.start_cron = {};  // the real scheduler
        o.on_running = [&](TransferQueue& q) { queue = &q; };
        auto cfg = config();
        cfg.data_dir = sandbox.path(c.data_dir);
        LogCapture cap;
        ASSERT_TRUE(run(cfg, o));
        EXPECT_EQ(kestrin::testing::read_file(dst), "from cron");
        EXPECT_FALSE(cap.contains("DB open"));
        // The log line shows the path converted to UTF-8 in a lossy way, while the database itself
        // is opened with the path's native form.
        EXPECT_TRUE(
            cap.contains("Initializing database at " + kestrin::platform::to_utf8_lossy(db.native())));
    }
}

}  // namespace
