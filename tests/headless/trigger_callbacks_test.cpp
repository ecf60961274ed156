#include "headless/trigger_callbacks.hpp"

#include <gtest/gtest.h>

#include <future>

#include "db/connection.hpp"
#include "db/sql_rows.hpp"
#include "db/statement.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/support.hpp"

namespace fs = std::filesystem;
using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;
using namespace kestrin::headless::test;

namespace {

kestrin::jobs::Job one_shot(std::string id) {
    kestrin::jobs::Job j;
    j.id = std::move(id);
    j.name = "trigger-job";
    j.schedule = "5 4 3 2 1 *";
    j.source = "/in/a.csv";
    j.destination = "/out/a.csv";
    j.protocol = "local";
    j.created_at = "2026-01-01T00:00:00+00:00";
    j.server_job_id = "srv-9";
    j.password = "secret";
    return j;
}

class OneShotJobTest : public SandboxTest {
  protected:
    void SetUp() override {
        db_path = sandbox.path("data/agent.db");
        auto c = kestrin::db::open_connection(db_path);
        ASSERT_TRUE(c) << c.error();
        conn = std::move(*c);
    }
    // hooks, exclude_patterns and the column count of the stored row.
    std::pair<std::optional<std::string>, std::optional<std::string>> stored(const std::string& id) {
        auto st =
            kestrin::db::Statement::prepare(conn.get(),
                                            "SELECT hooks, exclude_patterns, server_job_id, last_run_at, "
                                            "next_run_at, max_retries FROM jobs WHERE id = ?1");
        EXPECT_TRUE(st && st->bind(id) && *st->step());
        EXPECT_EQ(*st->optional_text(2), "srv-9");
        EXPECT_TRUE(st->is_null(3) && st->is_null(4));
        EXPECT_EQ(*st->integer<int>(5), 3);
        return {*st->optional_text(0), *st->optional_text(1)};
    }
    fs::path db_path;
    kestrin::db::Connection conn;
};

TEST_F(OneShotJobTest, StoresTheJobWithItsHooksAndPatternsAsJson) {
    auto bare = one_shot("j1");
    auto full = one_shot("j2");
    full.hooks = kestrin::core::JobHooks{"echo pre", std::nullopt, std::nullopt};
    full.exclude_patterns = std::vector<std::string>{"*.tmp", "a b"};
    LogCapture cap;
    auto callback = kestrin::headless::make_job_callback(db_path);
    ASSERT_TRUE(callback(bare));
    ASSERT_TRUE(callback(full));
    EXPECT_EQ(stored("j1"), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
    EXPECT_EQ(stored("j2"),
              std::make_pair(std::optional<std::string>(
                                 R"({"pre_transfer":"echo pre","post_transfer":null,"on_failure":null})"),
                             std::optional<std::string>(R"(["*.tmp","a b"])")));
    EXPECT_EQ(cap.messages(kTarget),
              std::vector<std::string>(2, "Created oneShot job 'trigger-job' in database"));
    EXPECT_FALSE(cap.contains("secret"));

    auto again = callback(bare);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "Failed to create job: UNIQUE constraint failed: jobs.id");
    EXPECT_FALSE(again.error().later) << "storing it again cannot help";
}

TEST_F(OneShotJobTest, PatternsThatAreNotUtf8AreStoredWithReplacementCharacters) {
    // Stored as every job's patterns are; a strict JSON writer would throw out of the callback.
    auto job = one_shot("j1");
    job.exclude_patterns = std::vector<std::string>{"\xFF.tmp"};
    ASSERT_TRUE(kestrin::headless::make_job_callback(db_path)(job));
    EXPECT_EQ(stored("j1").second, std::optional<std::string>("[\"\xEF\xBF\xBD.tmp\"]"));
}

// A firing's job goes only into the folder the agent holds: once the folder is swapped for
// another before the firing, the job is refused and neither folder stores it; a second firing is
// refused too, without a second line.
TEST_F(OneShotJobTest, AFiringStoresItsJobOnlyInTheHeldFolder) {
    const fs::path data = db_path.parent_path();
    struct Case {
        const char* when;
        int firings;
    } cases[] = {{"before the firing", 1}, {"before two firings", 2}};
    for (const auto& c : cases) {
        const fs::path other = sandbox.path(std::string("other ") + c.when);
        auto other_conn = kestrin::db::open_connection(other / "agent.db");
        ASSERT_TRUE(other_conn) << other_conn.error();
        HeldDataFolder holding(data);
        const auto swap = [&] { ASSERT_EQ(kestrin::testing::exchange_folders(other, data), ""); };
        auto callback = kestrin::headless::make_job_callback(holding.held);
        swap();

        LogCapture logs;
        for (int i = 1; i < c.firings; ++i) EXPECT_FALSE(callback(one_shot("j0")).has_value()) << c.when;
        const auto stored = callback(one_shot("j1"));
        ASSERT_FALSE(stored.has_value()) << c.when;
        EXPECT_EQ(stored.error().text, kestrin::headless::kFolderNotHeldText) << c.when;
        EXPECT_FALSE(stored.error().later) << c.when;
        // Both connections hold their files, wherever their folders went.
        for (auto* db : {conn.get(), other_conn->get()})
            EXPECT_TRUE(kestrin::testing::sql_column(db, "SELECT id FROM jobs").empty()) << c.when;
        EXPECT_EQ(logs.messages("", "ERROR").size(), 1u) << c.when;
        swap();  // the held folder takes its name back for the next case
    }
}

TEST_F(OneShotJobTest, AMissingDatabaseFolderIsAnOpenError) {
    auto r = kestrin::headless::create_one_shot_job(sandbox.path("nowhere/agent.db"), one_shot("j1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("Failed to open database: ")) << r.error().text;
    EXPECT_TRUE(r.error().later);
    EXPECT_FALSE(fs::exists(sandbox.path("nowhere")));
}

struct FiringReportTest : ::testing::Test {
    FakeDashboard dash;
    std::unique_ptr<kestrin::platform::TaskPool> pool = kestrin::headless::make_firing_report_pool();
    kestrin::triggers::FiringCallback callback() {
        return kestrin::headless::make_firing_callback(registered_config(dash), "agent-1", *pool,
                                                       quick_options());
    }
};

TEST_F(FiringReportTest, ReportsTheFiringInTheBackground) {
    // The answer is held back until the callback has returned, and the request may not time
    // out meanwhile: a callback that waited for the answer would not return at all.
    dash.script("POST", "/api/triggers/srv-1/firings",
                {Reply::json(200, {{"success", true}}).held_until_released()});
    auto options = quick_options();
    options.request_timeout = 10min;
    auto cb = kestrin::headless::make_firing_callback(registered_config(dash), "agent-1", *pool, options);
    LogCapture cap;
    auto returned = std::async(
        std::launch::async, [&] { return cb("srv-1", "incoming", "/in/a.csv", 42, "/out/a.csv", "fired"); });
    const bool in_time = returned.wait_for(60s) == std::future_status::ready;
    if (!in_time) dash.release_held();  // lets the waiting callback end before the test does
    ASSERT_TRUE(in_time) << "the callback waited for the answer";
    ASSERT_TRUE(returned.get());
    ASSERT_TRUE(dash.wait_for_requests(1));
    EXPECT_EQ(pool->outstanding(), 1U) << "the report is still waiting for its answer";
    const auto r = dash.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"matchedFile":"/in/a.csv","fileSize":42,"status":"fired"})");
    EXPECT_EQ(r.header("X-API-Key"), kKey);
    dash.release_held();
    EXPECT_TRUE(kestrin::testing::wait_until([&] { return pool->outstanding() == 0; }));
    EXPECT_TRUE(cap.messages(kTarget).empty());
}

TEST_F(FiringReportTest, AFailedReportIsOnlyAWarning) {
    dash.script("POST", "/api/triggers/srv-1/firings", {Reply::json(401, {})});
    LogCapture cap;
    ASSERT_TRUE(callback()("srv-1", "n", "/f", 1, "/d", "failed"));
    EXPECT_TRUE(kestrin::testing::wait_until([&] { return pool->outstanding() == 0; }));
    EXPECT_EQ(cap.messages(kTarget, "WARN"),
              (std::vector<std::string>{"Failed to report trigger firing to server: Unauthorized"}));
}

TEST_F(FiringReportTest, ABurstOfFiringsUsesABoundedNumberOfThreads) {
    dash.script_all({Reply::json(200, {{"success", true}}).after(50ms)});
    auto cb = callback();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(cb("srv-1", "n", "/f" + std::to_string(i), 1, "/d", "fired"));
    EXPECT_LE(pool->thread_count(), kestrin::headless::kFiringReportThreads);
    EXPECT_TRUE(dash.wait_for_requests(40));
    EXPECT_TRUE(kestrin::testing::wait_until([&] { return pool->outstanding() == 0; }));
    EXPECT_EQ(pool->thread_count(), kestrin::headless::kFiringReportThreads);
}

TEST_F(FiringReportTest, DroppingThePoolEndsReportsUnderWay) {
    // Neither the answers nor the requests' time-outs come within the bound below.
    dash.script_all({Reply::json(200, {{"success", true}}).after(10min)});
    auto options = quick_options();
    options.request_timeout = 10min;
    auto cb = kestrin::headless::make_firing_callback(registered_config(dash), "agent-1", *pool, options);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cb("srv-1", "n", "/f", 1, "/d", "fired"));
    ASSERT_TRUE(dash.wait_for_requests(kestrin::headless::kFiringReportThreads));
    LogCapture cap;
    auto dropped = std::async(std::launch::async, [&] {
        cb = nullptr;
        pool.reset();
    });
    ASSERT_EQ(dropped.wait_for(60s), std::future_status::ready) << "the drop waited for the reports";
    EXPECT_TRUE(cap.messages(kTarget).empty());
}

}  // namespace
