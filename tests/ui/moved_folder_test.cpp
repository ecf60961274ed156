// The desktop program's agent works only on the data folder the program holds: once that
// folder's name leads elsewhere, a command answers with the reason instead of opening the other
// folder's agent.db, the cron pass is skipped, and the program is told once to end.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/persistence.hpp"
#include "platform/folder_lock.hpp"
#include "platform/time.hpp"
#include "settings_support.hpp"
#include "ui/desktop_agent.hpp"

namespace kestrin::ui::settings_test {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::SandboxTest;
using kestrin::testing::wait_until;

// A handle as the shell's: the folder it names must be the one the program holds.
class HoldingApp : public RecordingApp {
  public:
    HoldingApp(fs::path data, fs::path roaming, std::string url, headless::HeldFolder& held)
        : RecordingApp(std::move(data), std::move(roaming), std::move(url)), held_(held) {}
    bool data_folder_held() const override { return held_.still_held(); }

  private:
    headless::HeldFolder& held_;  // the state's, which outlives the handle
};

class DesktopMovedFolderTest : public SandboxTest {
  protected:
    FakeDashboard dash;
    fs::path data = sandbox.path("data");
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<RecordingApp> app =
        std::make_shared<HoldingApp>(data, sandbox.path("config"), dash.url(), state->held_folder);
    std::vector<std::string> ended;
    std::mutex ended_mutex;

    // Holds `data` as the shell does, recording each time the program is told to end.
    platform::FolderLock hold_data() {
        fs::create_directories(data);
        auto lock = platform::FolderLock::take(data);
        if (!lock) throw std::runtime_error("the data folder could not be held");
        state->held_folder.hold(data, lock->identity(), "kestrin_agent", [this](const std::string& text) {
            std::lock_guard guard(ended_mutex);
            ended.push_back(text);
        });
        return std::move(*lock);
    }
    std::string lost_text() const {
        return "Data folder " + data.string() +
               " is no longer the folder this agent holds: it was moved or replaced while the agent ran; "
               "the agent stops rather than work on another folder";
    }

    // One command's answer, waited for.
    std::pair<bool, std::string> call(std::string_view command, const std::string& args) {
        auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
        auto mutex = std::make_shared<std::mutex>();
        EXPECT_TRUE(invoke_handler(command, args, state, app, [answer, mutex](bool ok, std::string text) {
            std::lock_guard lock(*mutex);
            answer->emplace(ok, std::move(text));
        }));
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(*mutex);
            return answer->has_value();
        }));
        std::lock_guard lock(*mutex);
        return answer->value_or(std::make_pair(true, std::string("no answer")));
    }
};

TEST_F(DesktopMovedFolderTest, AMovedFolderEndsTheProgramOnceAndIsNeverWorkedOn) {
    const platform::FolderLock lock = hold_data();
    std::function<bool()> cron_check;
    DesktopAgentOptions options;
    options.fail = [](const std::string& text) { ADD_FAILURE() << "start-up failed: " << text; };
    options.client_options = quick_options();
    options.start_cron = [&cron_check](fs::path, core::TransferQueue&, core::OwnFiles&,
                                       std::function<bool()> before_pass) {
        cron_check = std::move(before_pass);
        return jobs::CronSchedulerHandle();
    };
    std::atomic<bool> checked{false};
    options.update_check = [&checked](std::stop_token) { checked = true; };
    options.shutdown_timeout_secs = 1;
    LogCapture logs;
    DesktopAgent agent(state, *app, std::move(options));
    ASSERT_TRUE(wait_until([&] { return checked.load(); }));
    ASSERT_TRUE(cron_check);
    EXPECT_TRUE(cron_check());
    EXPECT_EQ(call("list_jobs", "{}"), std::make_pair(true, std::string("[]")));

    // Another folder with a job of its own takes the name; the held one moves aside.
    const fs::path other = sandbox.path("other");
    {
        auto conn = db::get_connection(other);
        ASSERT_TRUE(conn) << conn.error();
        jobs::Job job;
        job.id = "other-job";
        job.name = "other folder's job";
        job.schedule = "0 0 * * * *";
        job.source = sandbox.write_file("in.txt", "x").string();
        job.destination = sandbox.path("out.txt").string();
        job.protocol = "local";
        job.created_at = platform::now_rfc3339();
        ASSERT_TRUE(jobs::persistence::insert_job(conn->get(), job));
    }
    ASSERT_EQ(kestrin::testing::exchange_folders(other, data), "");

    const std::string text = lost_text();
    EXPECT_EQ(call("run_job_now", R"({"id":"other-job"})"), std::make_pair(false, text));
    EXPECT_EQ(call("list_jobs", "{}"), std::make_pair(false, text));
    EXPECT_FALSE(cron_check());
    {
        std::lock_guard guard(ended_mutex);
        EXPECT_EQ(ended, std::vector<std::string>{text});
    }
    EXPECT_EQ(logs.messages("", "ERROR"), std::vector<std::string>{text});
    EXPECT_TRUE(agent.stop().all_stopped());
    // The other folder's job never ran.
    EXPECT_FALSE(fs::exists(sandbox.path("out.txt")));
    auto conn = db::get_connection(data);
    ASSERT_TRUE(conn) << conn.error();
    const auto runs = jobs::persistence::get_job_runs(conn->get(), "other-job");
    ASSERT_TRUE(runs) << runs.error();
    EXPECT_TRUE(runs->empty());
}

// A command that waits after its first check (here on the dashboard's answer to a registration)
// and then writes finds the folder swapped in meanwhile once agent.db is open: it answers with the
// reason, and the key goes into neither folder.
TEST_F(DesktopMovedFolderTest, ACommandThatWaitedStoresNothingInAFolderSwappedInMeanwhile) {
    const platform::FolderLock lock = hold_data();
    const fs::path other = sandbox.path("other");
    ASSERT_TRUE(db::get_connection(other));
    dash.script("POST", "/api/agents/register",
                {FakeDashboard::default_reply("POST", "/api/agents/register").held_until_released()});
    LogCapture logs;

    auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    auto mutex = std::make_shared<std::mutex>();
    ASSERT_TRUE(invoke_handler("register_with_dashboard", "{}", state, app,
                               [answer, mutex](bool ok, std::string text) {
                                   std::lock_guard guard(*mutex);
                                   answer->emplace(ok, std::move(text));
                               }));
    ASSERT_TRUE(dash.wait_for_requests(1));
    ASSERT_EQ(kestrin::testing::exchange_folders(other, data), "");
    dash.release_held();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard guard(*mutex);
        return answer->has_value();
    }));
    {
        std::lock_guard guard(*mutex);
        EXPECT_EQ(**answer, std::make_pair(false, lost_text()));
    }
    {
        std::lock_guard guard(ended_mutex);
        EXPECT_EQ(ended, std::vector<std::string>{lost_text()});
    }
    EXPECT_EQ(logs.messages("", "ERROR"), std::vector<std::string>{lost_text()});
    // `data` now names the other folder, `other` the held one.
    for (const fs::path& folder : {data, other})
        EXPECT_EQ(SettingsRows(folder / "agent.db").get("dashboard_api_key"), std::nullopt) << folder;
}

}  // namespace
}  // namespace kestrin::ui::settings_test
