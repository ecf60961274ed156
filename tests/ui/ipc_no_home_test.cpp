// A user without a home folder: no command may write anywhere, neither agent.db nor config.toml,
// and the commands that need the database say they cannot name its folder. The process really
// has no home: its user has no passwd entry and HOME and the XDG folders are unset.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/data_folder.hpp"
#include "fixtures/sandbox.hpp"
#include "ipc_support.hpp"
#include "platform/folders.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui::ipc_test {
namespace {

namespace fs = std::filesystem;

// The folders as the shell names them: what the platform says, nothing of the test's own.
class PlatformFoldersApp : public AppHandle {
  public:
    std::optional<fs::path> local_data_dir() const override { return db::desktop_data_dir(); }
    std::optional<fs::path> roaming_config_dir() const override { return platform::roaming_data_dir(); }
    std::string default_dashboard_url() const override { return "http://127.0.0.1:9"; }
    void emit(std::string_view, std::string) override {}
};

struct NoHomeCall {
    const char* command;
    const char* args;
    bool needs_database;  // answers that it cannot name the database's folder
};

constexpr NoHomeCall kCalls[] = {
    {"list_transfers", "{}", true},
    {"create_transfer", R"({"req":{"source":"/a","destination":"/b","protocol":"local"}})", true},
    {"get_transfer", R"({"id":"00000000-0000-4000-8000-000000000001"})", false},
    {"cancel_transfer", R"({"id":"00000000-0000-4000-8000-000000000001"})", false},
    {"pause_transfer", R"({"id":"00000000-0000-4000-8000-000000000001"})", false},
    {"resume_transfer", R"({"id":"00000000-0000-4000-8000-000000000001"})", false},
    {"get_transfer_stats", "{}", false},
    {"list_jobs", "{}", true},
    {"create_job",
     R"({"name":"n","schedule":"0 2 * * 0","source":"/a","destination":"/b","protocol":"local"})", true},
    {"delete_job", R"({"id":"j"})", true},
    {"toggle_job", R"({"id":"j","enabled":true})", true},
    {"run_job_now", R"({"id":"j"})", true},
    {"get_job_history", R"({"id":"j"})", true},
    {"get_setting", R"({"key":"k"})", true},
    {"set_setting", R"({"key":"k","value":"v"})", true},
    {"get_telemetry_status", "{}", true},
    {"set_telemetry_enabled", R"({"enabled":true})", true},
    {"get_dashboard_status", "{}", true},
    {"set_dashboard_config", R"({"url":"http://127.0.0.1:9","apiKey":"k","enabled":true})", true},
    {"register_with_dashboard", "{}", true},
};

// A user id without a passwd entry.
uid_t homeless_uid() {
    for (uid_t uid = 54321; uid < 64000; ++uid)
        if (::getpwuid(uid) == nullptr) return uid;
    return 0;
}

// Runs in the child: drops to the homeless user in `cwd`, calls every command and exits with the
// number of answers that were not as wanted, each said on standard error.
[[noreturn]] void call_every_command_without_a_home(const fs::path& cwd) {
    const uid_t uid = homeless_uid();
    if (uid == 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::chdir(cwd.c_str()) != 0) {
        std::fputs("could not become a user without a home\n", stderr);
        std::_Exit(100);
    }
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    if (platform::app_local_data_dir() || platform::roaming_data_dir()) {
        std::fputs("the platform still names a folder\n", stderr);
        std::_Exit(101);
    }
    auto app = std::make_shared<PlatformFoldersApp>();
    auto state = std::make_shared<AppState>();
    int wrong = 0;
    for (const auto& c : kCalls) {
        auto pending = std::make_shared<PendingCall>();
        if (!invoke_handler(c.command, c.args, state, app,
                            [pending](bool ok, std::string text) { pending->settle(ok, std::move(text)); })) {
            std::fprintf(stderr, "%s: not handled\n", c.command);
            ++wrong;
            continue;
        }
        const auto answer = pending->wait(std::chrono::milliseconds(kestrin::testing::kFailAfter));
        if (!answer) {
            std::fprintf(stderr, "%s: no answer\n", c.command);
            ++wrong;
        } else if (c.needs_database &&
                   (answer->ok ||
                    answer->text.find("Failed to get app local data directory") == std::string::npos)) {
            std::fprintf(stderr, "%s: %s %s\n", c.command, answer->ok ? "ok" : "error", answer->text.c_str());
            ++wrong;
        }
    }
    std::_Exit(wrong);
}

std::vector<fs::path> everything_under(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
    return out;
}

// Names the folder the child works in: the child runs this test again from its start.
constexpr const char* kWorkDirVariable = "KESTRIN_TEST_NO_HOME_WORK_DIR";

TEST(NoHomeFolderTest, NoCommandWritesAnything) {
    if (const char* dir = std::getenv(kWorkDirVariable)) call_every_command_without_a_home(dir);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kestrin::testing::Sandbox sandbox;
    const fs::path cwd = sandbox.path("work");
    fs::create_directories(cwd);
    // The user without a home may go through the sandbox and write in its working folder, so that
    // whatever a command wrote there would show.
    fs::permissions(sandbox.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(cwd, fs::perms::all);
    const auto before = everything_under(sandbox.root());
    const kestrin::testing::ScopedEnv work_dir(kWorkDirVariable, cwd.string());

    EXPECT_EXIT(call_every_command_without_a_home(cwd), ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(everything_under(cwd), std::vector<fs::path>{});
    EXPECT_EQ(everything_under(sandbox.root()), before);
}

}  // namespace
}  // namespace kestrin::ui::ipc_test
