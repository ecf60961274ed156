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

// A handle as the shell's: its commands open agent.db through the folder the program holds.
class HoldingApp : public RecordingApp {
  public:
    HoldingApp(fs::path data, fs::path roaming, std::string url, db::DataFolder& held)
        : RecordingApp(std::move(data), std::move(roaming), std::move(url)), held_(held) {}
    db::DataFolder* data_folder() const override { return held_.held() ? &held_ : nullptr; }

  private:
    db::DataFolder& held_;  // the state's, which outlives the handle
};

// A data folder made and held as the shell holds it, with the commands of a program on it whose
// handle names `named` as its local data folder (by default the folder held).
class HeldCommandFolder {
  public:
    HeldCommandFolder(const fs::path& data, fs::path roaming, std::string url,
                      std::optional<fs::path> named = std::nullopt)
        : app_(std::make_shared<HoldingApp>(named.value_or(data), std::move(roaming), std::move(url),
                                            state_->data_folder)) {
        fs::create_directories(data);
        auto lock = platform::FolderLock::take(data);
        if (!lock) throw std::runtime_error("the data folder could not be held");
        state_->data_folder.hold(data, std::move(*lock), "kestrin_agent", [](const std::string&) {});
    }

    // The answer of `command`, started now and taken by get().
    struct Pending {
        std::mutex mutex;
        std::optional<std::pair<bool, std::string>> answer;
        std::pair<bool, std::string> get() {
            EXPECT_TRUE(wait_until([&] {
                std::lock_guard lock(mutex);
                return answer.has_value();
            }));
            std::lock_guard lock(mutex);
            return answer.value_or(std::make_pair(true, std::string("no answer")));
        }
    };
    std::shared_ptr<Pending> start(std::string_view command, std::string args = "{}") {
        auto pending = std::make_shared<Pending>();
        EXPECT_TRUE(
            invoke_handler(command, std::move(args), state_, app_, [pending](bool ok, std::string text) {
                std::lock_guard lock(pending->mutex);
                pending->answer.emplace(ok, std::move(text));
            }));
        return pending;
    }

  private:
    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    std::shared_ptr<RecordingApp> app_;
};

class DesktopMovedFolderTest : public SandboxTest {
  protected:
    FakeDashboard dash;
    fs::path data = sandbox.path("data");
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<RecordingApp> app =
        std::make_shared<HoldingApp>(data, sandbox.path("config"), dash.url(), state->data_folder);
    std::vector<std::string> ended;
    std::mutex ended_mutex;

    // Holds `data` as the shell does, recording each time the program is told to end.
    void hold_data() {
        fs::create_directories(data);
        auto lock = platform::FolderLock::take(data);
        if (!lock) throw std::runtime_error("the data folder could not be held");
        state->data_folder.hold(data, std::move(*lock), "kestrin_agent", [this](const std::string& text) {
            std::lock_guard guard(ended_mutex);
            ended.push_back(text);
        });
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
    hold_data();
    std::optional<db::AgentDb> cron_db;
    DesktopAgentOptions options;
    options.fail = [](const std::string& text) { ADD_FAILURE() << "start-up failed: " << text; };
    options.client_options = quick_options();
    options.start_cron = [&cron_db](db::AgentDb db, core::TransferQueue&, core::OwnFiles&) {
        cron_db.emplace(std::move(db));
        return jobs::CronSchedulerHandle();
    };
    std::atomic<bool> checked{false};
    options.update_check = [&checked](std::stop_token) { checked = true; };
    options.shutdown_timeout_secs = 1;
    LogCapture logs;
    DesktopAgent agent(state, *app, std::move(options));
    ASSERT_TRUE(wait_until([&] { return checked.load(); }));
    ASSERT_TRUE(cron_db);
    EXPECT_TRUE(cron_db->open_plain().has_value());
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
    EXPECT_FALSE(cron_db->open_plain().has_value());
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
    hold_data();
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

// A command refused because the data folder was lost while it waited creates nothing: no agent.db
// or journal in a folder swapped in under the data folder's name, and no data folder again under
// that name once it was removed.
TEST_F(DesktopMovedFolderTest, ACommandRefusedForALostFolderCreatesNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& data, const fs::path& other)> lose;
        std::function<std::string(const fs::path& data)> text;
        bool named_after = true;  // something stands under the folder's name afterwards
    };
    const auto replaced = [](const fs::path& d) {
        return "Data folder " + d.string() +
               " is no longer the folder this agent holds: it was moved or replaced while the agent ran; "
               "the agent stops rather than work on another folder";
    };
    const auto gone = [](const fs::path& d) {
        return "Data folder " + d.string() +
               " is gone: it was moved or deleted while the agent ran; the agent stops rather than work on "
               "another folder";
    };
    const std::vector<Case> cases = {
        {"an empty folder swapped in under its name",
         [](const fs::path& d, const fs::path& other) {
             fs::create_directories(other);
             ASSERT_EQ(kestrin::testing::exchange_folders(other, d), "");
         },
         replaced},
        {"the folder removed", [](const fs::path& d, const fs::path&) { fs::remove_all(d); }, gone, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = sandbox.path("refused-" + std::to_string(n));
        const fs::path other = sandbox.path("other-" + std::to_string(n++));
        // A dashboard of its own: a reply once released is never held again.
        FakeDashboard registry;
        registry.script("POST", "/api/agents/register",
                        {FakeDashboard::default_reply("POST", "/api/agents/register").held_until_released()});
        HeldCommandFolder held(folder, sandbox.path("config-" + std::to_string(n)), registry.url());
        auto answer = held.start("register_with_dashboard");
        ASSERT_TRUE(registry.wait_for_requests(1));
        c.lose(folder, other);
        registry.release_held();
        EXPECT_EQ(answer->get(), std::make_pair(false, c.text(folder)));
        // What stands under the name now is as the change left it.
        ASSERT_EQ(fs::exists(folder), c.named_after);
        if (c.named_after) {
            EXPECT_TRUE(fs::is_empty(folder)) << "the refused command left files in it";
        }
    }
}

// The commands open agent.db through the folder the program holds, not by the name the platform
// would give the data folder now (its environment may say otherwise by then): what they store
// is in the held folder, and nothing is made under the other name.
TEST_F(DesktopMovedFolderTest, TheCommandsUseTheHeldFolderWhateverTheHandleNamesNow) {
    const fs::path held_path = sandbox.path("held");
    const fs::path named = sandbox.path("named-now");
    HeldCommandFolder held(held_path, sandbox.path("config"), dash.url(), named);
    EXPECT_EQ(held.start("set_setting", R"({"key":"k","value":"v"})")->get(),
              std::make_pair(true, std::string("null")));
    EXPECT_EQ(held.start("get_setting", R"({"key":"k"})")->get(), std::make_pair(true, std::string("\"v\"")));
    EXPECT_EQ(SettingsRows(held_path / "agent.db").get("k"), std::optional<std::string>("v"));
    EXPECT_FALSE(fs::exists(named));
}

}  // namespace
}  // namespace kestrin::ui::settings_test
