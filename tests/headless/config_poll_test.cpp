/*
 * Checks one config poll pass, and the loop and task built on it, against a scripted fake
 * dashboard. Triggers fetched for agent-1 are mirrored into agent.db's triggers table and into the
 * watcher, and the jobs fetched in the same pass run one after another. The fixture opens agent.db
 * twice: one connection is kept for the test's own queries and the other is owned by the watcher.
 * context() ties the dashboard, that database, the shared transfer queue, the watcher and
 * own_files together for each pass. Further cases cover refused or failed polls, shutdown and stop
 * requests, and a data folder swapped during a pass.
 */
#include "headless/config_poll.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "dashboard/payloads.hpp"
#include "db/connection.hpp"
#include "db/sql_rows.hpp"
#include "db/statement.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/support.hpp"
#include "platform/time.hpp"
#include "triggers/persistence.hpp"

namespace fs = std::filesystem;
using kestrin::core::TransferQueue;
using kestrin::dashboard::TriggerConfig;
using kestrin::headless::ConfigPollContext;
using kestrin::headless::TaskSettings;
using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;
using nlohmann::json;
using namespace kestrin::headless::test;

namespace {

// Both routes carry agent-1, the agent id context() passes, not the test-agent name the watcher is
// created with.
const std::string kTriggers = "/api/triggers/agent/agent-1";
const std::string kJobs = "/api/jobs/agent/agent-1";
const std::string kWatcherTarget = "kestrin_agent::triggers::watcher";

TEST(TriggerFromConfig, ConvertsTheDashboardsRecord) {
    TriggerConfig c;
    c.id = "srv-1";
    c.name = "incoming";
    c.watch_path = "/data/in";
    c.glob_pattern = "*.csv";
    c.destination = "/out/{{filename}}";
    c.protocol = "sftp";
    c.host = "h";
    c.username = "u";
    c.private_key_path = "/k";
    // 70000 lies outside the 16-bit port range; the expected 4464 is 70000 − 65536.
    c.port = 70000;
    c.debounce_seconds = 2;
    c.status = "active";
    c.exclude_patterns = json::array({"*.tmp", "~*"});
    const auto t = kestrin::headless::trigger_from_config(c);
    // A new v4 id is made on every conversion, as converting again below shows; the dashboard's id
    // goes to server_trigger_id instead.
    EXPECT_EQ(kestrin::platform::Uuid::parse(t.id).has_value(), true);
    EXPECT_EQ(t.name, "incoming");
    EXPECT_EQ(t.watch_dir, "/data/in");
    EXPECT_EQ(t.glob_pattern, "*.csv");
    EXPECT_EQ(t.destination_template, "/out/{{filename}}");
    EXPECT_EQ(t.protocol, "sftp");
    EXPECT_EQ(t.port, 4464);
    // Seconds become milliseconds: a debounce of 2 gives 2000.
    EXPECT_EQ(t.debounce_ms, 2000u);
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.exclude_patterns, (std::vector<std::string>{"*.tmp", "~*"}));
    EXPECT_EQ(t.server_trigger_id, "srv-1");
    EXPECT_EQ(t.host, "h");
    EXPECT_EQ(t.username, "u");
    EXPECT_EQ(t.private_key_path, "/k");
    EXPECT_TRUE(kestrin::platform::parse_rfc3339(t.created_at).has_value());
    EXPECT_NE(kestrin::headless::trigger_from_config(c).id, t.id);

    struct Case {
        const char* status;
        std::int32_t debounce;
        std::optional<json> excludes;
        bool enabled;
        std::uint64_t debounce_ms;
        std::vector<std::string> patterns;
    };
    // Each case is traced below. "enabled" and "active" turn the trigger on, while "Enabled", ""
    // and "paused" leave it off, so the status match is case-sensitive. A negative debounce gives
    // 0. A lone string, an array holding the number 1, an object or no value all give an empty
    // pattern list. With the port reset, no port is kept.
    const std::vector<Case> cases = {
        {"Enabled", -5, json("*.tmp"), false, 0, {}},
        {"enabled", 0, json::array({"a", 1}), true, 0, {}},
        {"", 1, std::nullopt, false, 1000, {}},
        {"paused", 3, json::object(), false, 3000, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        TriggerConfig d = c;
        d.status = k.status;
        d.debounce_seconds = k.debounce;
        d.exclude_patterns = k.excludes;
        d.port.reset();
        const auto t2 = kestrin::headless::trigger_from_config(d);
        EXPECT_EQ(t2.enabled, k.enabled);
        EXPECT_EQ(t2.debounce_ms, k.debounce_ms);
        EXPECT_EQ(t2.exclude_patterns, k.patterns);
        EXPECT_FALSE(t2.port.has_value());
    }
}

// Builds one trigger as the dashboard sends it, in its camelCase keys; zero debounce and a "*"
// glob make it a plain local trigger on dir.
json trigger_json(const std::string& id, const std::string& name, const fs::path& dir) {
    return {{"id", id},
            {"name", name},
            {"type", "folder"},
            {"status", "active"},
            {"watchPath", dir.string()},
            {"globPattern", "*"},
            {"recursive", false},
            {"debounceSeconds", 0},
            {"destination", "/tmp/out/{{filename}}"},
            {"protocol", "local"}};
}

// Builds one enabled job as the dashboard lists it, scheduled every minute, copying src to dst
// over the local protocol.
json job_json(const std::string& id, const fs::path& src, const fs::path& dst) {
    return {{"id", id},
            {"name", "job " + id},
            {"schedule", "* * * * *"},
            {"source", src.string()},
            {"destination", dst.string()},
            {"protocol", "local"},
            {"enabled", true}};
}

class ConfigPollTest : public SandboxTest {
  protected:
    // Opens two connections to the same agent.db: conn stays with the test for reading rows, and
    // the other is moved into the watcher. The watcher is held by a shared_ptr so a test can see,
    // through a weak_ptr, when its last owner lets go. in-a and in-b exist so triggers built by
    // trigger_json have folders to watch.
    void SetUp() override {
        db_path = sandbox.path("data/agent.db");
        auto a = kestrin::db::open_connection(db_path);
        ASSERT_TRUE(a) << a.error();
        conn = std::move(*a);
        auto b = kestrin::db::open_connection(db_path);
        ASSERT_TRUE(b);
        auto w = kestrin::triggers::TriggerWatcher::create(std::move(*b), "test-agent", own_files);
        ASSERT_TRUE(w) << w.error();
        watcher = std::shared_ptr<kestrin::triggers::TriggerWatcher>(std::move(*w));
        fs::create_directories(sandbox.path("in-a"));
        fs::create_directories(sandbox.path("in-b"));
    }

    // agent.db at db_path unless another road is given.
    ConfigPollContext context(std::optional<kestrin::db::AgentDb> db = std::nullopt) {
        return ConfigPollContext{registered_config(dash),
                                 "agent-1",
                                 db.value_or(kestrin::db::AgentDb(db_path)),
                                 *queue,
                                 *watcher,
                                 &own_files};
    }
    // One pass, as after the sleep.
    bool pass(kestrin::platform::Sleeper sleeper = RecordingSleeper().sleeper(),
              std::optional<kestrin::db::AgentDb> db = std::nullopt) {
        // Returns what config_poll_pass returns. In the tests below this is false once a shutdown
        // has begun or the data folder was swapped, and true otherwise.
        return kestrin::headless::config_poll_pass(context(std::move(db)),
                                                   TaskSettings{quick_options(), std::move(sleeper)}, {});
    }

    struct Row {
        std::string id, name, created_at;
        bool operator==(const Row&) const = default;
    };
    // Rows are sorted by name, so two reads compare element by element whatever order the triggers
    // were stored in; a failed prepare gives an empty list.
    std::vector<Row> rows() {
        auto st = kestrin::db::Statement::prepare(conn.get(),
                                                  "SELECT id, name, created_at FROM triggers ORDER BY name");
        std::vector<Row> out;
        while (st && *st->step()) out.push_back({*st->text(0), *st->text(1), *st->text(2)});
        return out;
    }
    // Counts every stored firing; used to show that updating a trigger keeps its firings.
    std::int64_t firing_count() {
        auto st = kestrin::db::Statement::prepare(conn.get(), "SELECT COUNT(*) FROM trigger_firings");
        EXPECT_TRUE(st && *st->step());
        return *st->integer<std::int64_t>(0);
    }

    FakeDashboard dash;
    fs::path db_path;
    kestrin::db::Connection conn;
    std::shared_ptr<TransferQueue> queue = TransferQueue::create_shared();
    kestrin::core::OwnFiles own_files;
    std::shared_ptr<kestrin::triggers::TriggerWatcher> watcher;
};

TEST_F(ConfigPollTest, TriggersAreMirroredAndKeepTheirIdentityAndFirings) {
    // The two envelopes are answered in turn, one per pass: first alpha and beta, then alpha
    // alone.
    dash.script(
        "GET", kTriggers,
        {Reply::envelope({{"triggers", json::array({trigger_json("s1", "alpha", sandbox.path("in-a")),
                                                    trigger_json("s2", "beta", sandbox.path("in-b"))})}}),
         Reply::envelope({{"triggers", json::array({trigger_json("s1", "alpha", sandbox.path("in-a"))})}})});
    LogCapture cap;
    ASSERT_TRUE(pass());
    const auto first = rows();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].name, "alpha");
    EXPECT_EQ(first[1].name, "beta");
    // The watcher is cleared and refilled on the first pass, so both triggers are logged as added.
    const auto watcher_lines = cap.messages(kWatcherTarget, "INFO");
    EXPECT_NE(std::find(watcher_lines.begin(), watcher_lines.end(), "Cleared all triggers"),
              watcher_lines.end());
    EXPECT_EQ(cap.count("Added trigger: "), 2u);
    EXPECT_TRUE(cap.contains("Synced 2 triggers from server"));
    EXPECT_TRUE(cap.contains("File watcher updated with 2 triggers"));

    // A firing tied to alpha's row id; it can survive the second pass only if alpha's row is kept
    // rather than replaced.
    kestrin::triggers::TriggerFiring firing{
        "f-1", first[0].id, "/x", "/y", std::nullopt, "2026-01-01T00:00:00+00:00", std::nullopt};
    ASSERT_TRUE(kestrin::triggers::persistence::insert_trigger_firing(conn.get(), firing));

    cap.clear();
    ASSERT_TRUE(pass());
    // beta is gone; alpha was updated in place: same id, same creation time, its firing kept.
    EXPECT_EQ(rows(), (std::vector<Row>{first[0]}));
    EXPECT_EQ(firing_count(), 1);
    EXPECT_EQ(cap.messages(kTarget, "INFO"), (std::vector<std::string>{"Synced 1 triggers from server",
                                                                       "File watcher updated with 1 triggers",
                                                                       "Received 0 jobs from config poll"}));
    // The watcher is rebuilt again on the second pass, so alpha is added once more and beta not at
    // all.
    EXPECT_EQ(cap.count("Added trigger: alpha watching "), 1u);
    EXPECT_EQ(cap.count("Added trigger: beta"), 0u);
}

TEST_F(ConfigPollTest, AnEmptyOrRefusedListEmptiesOnlyTheWatcher) {
    dash.script(
        "GET", kTriggers,
        {Reply::envelope({{"triggers", json::array({trigger_json("s1", "alpha", sandbox.path("in-a"))})}}),
         Reply::envelope({{"triggers", json::array()}}), Reply::json(401, {})});
    dash.script("GET", kJobs,
                {Reply::envelope({{"jobs", json::array()}}), Reply::envelope({{"jobs", json::array()}}),
                 Reply::json(401, {})});
    // The first pass stores alpha. Then the empty list and the 401 each get one pass in the loop.
    // Both times the watcher is cleared and not refilled, yet the database keeps alpha's row.
    ASSERT_TRUE(pass());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "empty list" : "401");
        LogCapture cap;
        ASSERT_TRUE(pass());
        EXPECT_EQ(rows().size(), 1u);
        EXPECT_TRUE(cap.contains("Cleared all triggers"));
        EXPECT_TRUE(cap.contains("Synced 0 triggers from server"));
        EXPECT_FALSE(cap.contains("File watcher updated"));
        // Only the refusal also logs the unauthorized line and a single warning at kTarget.
        if (i == 1) {
            EXPECT_TRUE(cap.contains("Unauthorized to poll triggers - invalid API key"));
            EXPECT_EQ(cap.messages(kTarget, "WARN"),
                      (std::vector<std::string>{"Config poll failed: Unauthorized - invalid API key"}));
        }
    }
}

TEST_F(ConfigPollTest, AFailedTriggerPollChangesNothingAndTheJobsStillRun) {
    dash.script(
        "GET", kTriggers,
        {Reply::envelope({{"triggers", json::array({trigger_json("s1", "alpha", sandbox.path("in-a"))})}}),
         Reply::failure("boom"),
         Reply::json(200, {{"success", true}, {"data", {{"triggers", json::array({{{"id", 1}}})}}}})});
    // After alpha is stored, the second reply fails outright. The third reply is a success
    // envelope whose only trigger has a numeric id and no other field, so it cannot be parsed.
    ASSERT_TRUE(pass());
    const auto before = rows();
    // Either failure leaves the rows and the watcher as they were and logs one warning with the
    // given prefix; the pass still goes on to poll the jobs.
    for (const std::string expected : {"Failed to poll triggers: Failed to poll triggers: boom",
                                       "Failed to poll triggers: Failed to parse triggers: "}) {
        LogCapture cap;
        ASSERT_TRUE(pass());
        EXPECT_EQ(rows(), before);
        EXPECT_FALSE(cap.contains("Cleared all triggers"));
        const auto warns = cap.messages(kTarget, "WARN");
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_TRUE(warns[0].starts_with(expected)) << warns[0];
        EXPECT_TRUE(cap.contains("Received 0 jobs from config poll"));
    }
}

TEST_F(ConfigPollTest, JobsRunOneAfterAnotherAndFailuresDoNotStopTheList) {
    const fs::path src = sandbox.write_file("src.txt", "hello");
    json jobs =
        json::array({job_json("a", src, sandbox.path("a.out")), job_json("b", sandbox.path("none"), "/x"),
                     job_json("c", src, sandbox.path("c.out"))});
    // A fourth job lacking "protocol" is left out of the list, which is why only 3 jobs are
    // received.
    jobs.push_back(job_json("no-protocol", src, "/x"));
    jobs.back().erase("protocol");
    dash.script("GET", kJobs, {Reply::envelope({{"jobs", jobs}})});
    LogCapture cap;
    ASSERT_TRUE(pass());
    // Jobs a and c copy "hello"; b's missing source fails b without stopping c.
    EXPECT_EQ(kestrin::testing::read_file(sandbox.path("a.out")), "hello");
    EXPECT_EQ(kestrin::testing::read_file(sandbox.path("c.out")), "hello");
    EXPECT_TRUE(cap.contains("Received 3 jobs from config poll"));
    EXPECT_EQ(cap.count("Executing job: job a (a)"), 2u);  // the poll's line and the job's own
    EXPECT_TRUE(cap.contains("Job a completed successfully"));
    EXPECT_TRUE(cap.contains("Job b failed: Failed to calculate source checksum: Source file not found: " +
                             sandbox.path("none").string()));
    EXPECT_TRUE(cap.contains("Job c completed successfully"));
    // Strictly one after another: every request of a comes before any of b, and so on.
    std::vector<std::string> runs;
    for (const auto& r : routes(dash))
        if (r.starts_with("POST /api/jobs/")) runs.push_back(r);
    EXPECT_EQ(runs, (std::vector<std::string>{"POST /api/jobs/a/runs", "POST /api/jobs/b/runs",
                                              "POST /api/jobs/c/runs"}));
    // Each job's closing PATCH must come before the next job's POST, so a job's run is finished
    // before the next run is created.
    const auto all = routes(dash);
    const auto pos = [&](const std::string& r) { return std::find(all.begin(), all.end(), r) - all.begin(); };
    EXPECT_LT(pos("PATCH /api/jobs/a/runs/run-1"), pos("POST /api/jobs/b/runs"));
    EXPECT_LT(pos("PATCH /api/jobs/b/runs/run-1"), pos("POST /api/jobs/c/runs"));
}

TEST_F(ConfigPollTest, TheShutdownFlagStopsNewJobsAndThenTheTask) {
    const fs::path src = sandbox.write_file("src.txt", "hello");
    dash.script("GET", kJobs,
                {Reply::envelope({{"jobs", json::array({job_json("a", src, sandbox.path("a.out")),
                                                        job_json("b", src, sandbox.path("b.out")),
                                                        job_json("c", src, sandbox.path("c.out"))})}})});
    // Job a's run creation fails once; the shutdown begins during its retry wait.
    dash.script("POST", "/api/jobs/a/runs",
                {Reply::json(503, {}), Reply::envelope({{"run", {{"id", "run-1"}}}})});
    // The callback sees each wait's number n and begins the shutdown at wait 2, which is a's
    // retry. The n < 10 result bounds how long the loop may go on if it never stopped.
    RecordingSleeper sleeper([&](std::size_t n) {
        if (n == 2) queue->initiate_shutdown();  // wait 1 is the interval, 2 the retry wait
        return n < 10;
    });
    LogCapture cap;
    kestrin::headless::config_poll_loop(context(), TaskSettings{quick_options(), sleeper.sleeper()}, {});
    // Traced order: a 30s interval, then the 2s retry during which the shutdown begins. a's
    // retried run creation then succeeds and a finishes, and b is never started. One more 30s
    // interval follows, after which the next poll is skipped and the task ends.
    EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{30s, 2s, 30s}));
    EXPECT_TRUE(cap.contains("Job a completed successfully"));
    EXPECT_FALSE(fs::exists(sandbox.path("b.out")));
    const auto lines = cap.messages(kTarget, "INFO");
    // Only the last three INFO lines are compared, so earlier lines of the run do not matter.
    const std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"Shutdown in progress, not starting job b",
                                        "Shutdown in progress, skipping config poll (not starting new jobs)",
                                        "Config poll task stopped"}));
    EXPECT_FALSE(cap.contains("job c"));
}

TEST_F(ConfigPollTest, AShutdownDuringTheJobPollSkipsTheWholeList) {
    // The list is answered only once the shutdown has begun.
    dash.script(
        "GET", kJobs,
        {Reply::envelope({{"jobs", json::array({job_json("a", "/s", "/d")})}}).held_until_released()});
    // Waits for two requests, the trigger poll and then the held job poll, begins the shutdown,
    // and then releases the reply. The release happens even if the wait fails, so the pass cannot
    // hang; the jthread is joined when the test ends.
    std::jthread flagger([&] {
        if (dash.wait_for_requests(2)) queue->initiate_shutdown();
        dash.release_held();
    });
    LogCapture cap;
    // The pass returns false because the shutdown ended the task, and its one received job is
    // skipped.
    EXPECT_FALSE(pass());
    EXPECT_EQ(cap.messages(kTarget, "INFO").back(), "Config poll task stopped");
    EXPECT_TRUE(cap.contains("Shutdown in progress, skipping 1 queued jobs"));
    EXPECT_FALSE(cap.contains("Executing job"));
}

TEST_F(ConfigPollTest, AnAbortedTaskStopsAtOnceAndLetsGoOfTheWatcher) {
    // Neither the answer nor the request's time-out comes within the bounds below.
    dash.script("GET", kTriggers, {Reply::envelope({{"triggers", json::array()}}).after(10min)});
    auto options = quick_options();
    options.request_timeout = 10min;
    LogCapture cap;
    std::weak_ptr<kestrin::triggers::TriggerWatcher> weak = watcher;
    auto task = kestrin::headless::config_poll_task(context(), TaskSettings{options, short_sleeper(1ms)});
    // After this reset the fixture no longer owns the watcher, so weak can expire only once the
    // task drops it too.
    watcher.reset();
    ASSERT_TRUE(dash.wait_for_requests(1));
    // The stop is requested while the request is still outstanding. The task must finish within
    // 60s and log nothing at kTarget, though neither the reply nor the time-out can arrive by
    // then.
    task.request_stop();
    EXPECT_TRUE(task.wait_finished(60s));
    EXPECT_TRUE(kestrin::testing::wait_until([&] { return weak.expired(); }, 60s));
    EXPECT_TRUE(cap.messages(kTarget).empty());
}

// The dashboard's list of triggers may take a while; a data folder swapped for another in that
// time gets none of them, the watcher keeps what it watched, and the pass ends the task, with no
// job of the pass started.
TEST_F(ConfigPollTest, TriggersThatCameAfterTheFolderWasSwappedAreStoredNowhere) {
    const fs::path data = db_path.parent_path();
    const fs::path other = sandbox.path("other");
    auto other_conn = kestrin::db::open_connection(other / "agent.db");
    ASSERT_TRUE(other_conn) << other_conn.error();
    HeldDataFolder holding(data);

    dash.script(
        "GET", kTriggers,
        {Reply::envelope({{"triggers", json::array({trigger_json("s1", "alpha", sandbox.path("in-a"))})}})
             .held_until_released()});
    dash.script(
        "GET", kJobs,
        {Reply::envelope(
            {{"jobs", json::array({job_json("j1", sandbox.write_file("src", "x"), sandbox.path("dst"))})}})});
    LogCapture cap;
    // The pass runs on another thread with holding.held as its database, while this thread swaps
    // the folders during the held trigger reply.
    auto passed =
        std::async(std::launch::async, [&] { return pass({}, kestrin::db::AgentDb(holding.held)); });
    ASSERT_TRUE(dash.wait_for_requests(1));
    // An empty result is the success the test expects from the swap.
    ASSERT_EQ(kestrin::testing::exchange_folders(other, data), "");
    dash.release_held();
    // The pass ends the task: it returns false.
    EXPECT_FALSE(passed.get());

    // Both connections were opened before the swap, so together they reach the database now in
    // either folder; neither may hold alpha.
    for (auto* db : {conn.get(), other_conn->get()})
        EXPECT_TRUE(kestrin::testing::sql_column(db, "SELECT id FROM triggers").empty());
    EXPECT_FALSE(cap.contains("Cleared all triggers"));
    EXPECT_FALSE(cap.contains("Executing job"));
    EXPECT_FALSE(fs::exists(sandbox.path("dst")));
    // Exactly one ERROR line across all targets.
    EXPECT_EQ(cap.messages("", "ERROR").size(), 1u);
}

}  // namespace
