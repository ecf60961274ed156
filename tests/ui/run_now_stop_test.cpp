// The desktop agent's end keeps its bound under load: many slow Run Nows still going at the
// deadline are stored as failed together and stopped at once, so that every thread of the
// session has ended by the time-out and its grace, with no thread named as left running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/paced_job.hpp"
#include "fixtures/sandbox.hpp"
#include "headless/job_runs_in_flight.hpp"
#include "headless/shutdown_timeout.hpp"
#include "jobs/persistence.hpp"
#include "settings_support.hpp"
#include "ui/desktop_agent.hpp"

namespace kestrin::ui::settings_test {
namespace {

using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::SandboxTest;
using kestrin::testing::wait_until;
using namespace std::chrono_literals;

constexpr int kRuns = 50;
constexpr int kStops = 20;
constexpr std::uint64_t kTimeoutSecs = 1;

class RunNowStopTest : public SandboxTest {
  protected:
    FakeDashboard dash;

    // The answers of the Run Nows, as the page gets them.
    struct Answers {
        std::mutex mutex;
        std::vector<std::pair<bool, std::string>> all;
        void add(bool ok, std::string text) {
            std::lock_guard lock(mutex);
            all.emplace_back(ok, std::move(text));
        }
    };

    // Stores kRuns switched-off jobs that copy `source` at 1 MB/s (each runs only when asked).
    static void store_jobs(const std::filesystem::path& data, const std::filesystem::path& source,
                           const std::filesystem::path& out) {
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(out);
        auto conn = db::get_connection(data);
        ASSERT_TRUE(conn) << conn.error();
        for (int i = 0; i < kRuns; ++i) {
            const std::string id = "slow-" + std::to_string(i);
            ASSERT_TRUE(kestrin::testing::store_paced_copy_job(conn->get(), id, source,
                                                               out / ("copy-" + std::to_string(i))));
            ASSERT_TRUE(db::execute(conn->get(), "UPDATE jobs SET enabled = 0 WHERE id = ?1", id));
        }
    }
};

TEST_F(RunNowStopTest, FiftySlowRunNowsAreStoredAndStoppedWithinTheBoundEveryTime) {
    // Eight seconds at 1 MB/s: every run is still going at the deadline.
    const auto source = kestrin::testing::write_random_file(sandbox.path("big.jpg"), 8'000'000);
    const auto bound = std::chrono::seconds(kTimeoutSecs) + headless::kShutdownGrace;
    for (int round = 0; round < kStops; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1));
        const auto root = sandbox.path("round-" + std::to_string(round));
        store_jobs(root / "data", source, root / "out");
        auto app = std::make_shared<RecordingApp>(root / "data", root / "config", dash.url());
        auto state = std::make_shared<AppState>();
        DesktopAgentOptions options;
        options.fail = [](const std::string& text) { ADD_FAILURE() << "start-up failed: " << text; };
        options.client_options = quick_options();
        options.update_check = [](std::stop_token) {};
        options.shutdown_timeout_secs = kTimeoutSecs;
        LogCapture logs;
        auto agent = std::make_unique<DesktopAgent>(state, *app, std::move(options));
        auto answers = std::make_shared<Answers>();
        for (int i = 0; i < kRuns; ++i) {
            ASSERT_TRUE(invoke_handler("run_job_now", R"({"id":"slow-)" + std::to_string(i) + R"("})", state,
                                       app,
                                       [answers](bool ok, std::string text) { answers->add(ok, text); }));
        }
        ASSERT_TRUE(wait_until(
            [&] { return state->queue.status_counts().running == static_cast<std::size_t>(kRuns); }));

        const auto began = std::chrono::steady_clock::now();
        const headless::SessionOutcome outcome = agent->stop();
        const auto took = std::chrono::steady_clock::now() - began;

        EXPECT_TRUE(outcome.all_stopped()) << outcome.still_running.front();
        EXPECT_LE(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                               << " ms";
        // Nothing named as left running, and no run that could not be stored. (Fifty copies may
        // outrun the progress emitter's channel, which says so on its own target.)
        EXPECT_EQ(logs.messages("kestrin_agent", "ERROR"), std::vector<std::string>{});
        // Every command has answered by then, each as a run the end cut.
        {
            std::lock_guard lock(answers->mutex);
            ASSERT_EQ(answers->all.size(), static_cast<std::size_t>(kRuns));
            for (const auto& answer : answers->all)
                EXPECT_EQ(answer, std::make_pair(false, std::string(headless::kEndedDuringRunText)));
        }
        agent.reset();
        auto conn = db::get_connection(root / "data");
        ASSERT_TRUE(conn) << conn.error();
        for (int i = 0; i < kRuns; ++i) {
            const auto stored = jobs::persistence::get_job_runs(conn->get(), "slow-" + std::to_string(i));
            ASSERT_TRUE(stored) << stored.error();
            ASSERT_EQ(stored->size(), 1u);
            EXPECT_EQ((*stored)[0].status, jobs::JobRunStatus::failed);
            EXPECT_EQ((*stored)[0].error_message, std::string(headless::kEndedDuringRunText));
        }
        if (::testing::Test::HasFailure()) break;  // one failed stop tells enough
    }
}

}  // namespace
}  // namespace kestrin::ui::settings_test
