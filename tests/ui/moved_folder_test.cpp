// The desktop program's agent works only on the data folder the program holds: once that
// folder's name leads elsewhere, a command answers with the reason instead of opening the other
// folder's agent.db, the cron pass is skipped, and the program is told once to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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

class DesktopMovedFolderTest : public SandboxTest {
  protected:
    FakeDashboard dash;
    fs::path data = sandbox.path("data");
    std::shared_ptr<RecordingApp> app =
        std::make_shared<RecordingApp>(data, sandbox.path("config"), dash.url());
    std::shared_ptr<AppState> state = std::make_shared<AppState>();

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
    fs::create_directories(data);
    auto lock = platform::FolderLock::take(data);
    ASSERT_TRUE(lock.has_value());
    std::vector<std::string> ended;
    std::mutex ended_mutex;
    state->held_folder->hold(data, lock->identity(), "kestrin_agent", [&](const std::string& text) {
        std::lock_guard guard(ended_mutex);
        ended.push_back(text);
    });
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
    ASSERT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, data.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);

    const std::string text = "Data folder " + data.string() +
                             " is no longer the folder this agent holds: it was moved or replaced while the "
                             "agent ran; the agent stops rather than work on another folder";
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

}  // namespace
}  // namespace kestrin::ui::settings_test
