// Run Now in the real window runs the job's own hooks: what a hook command sees, and a
// pre-transfer hook's exit code ending the run with its text and its transfer failed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/sql_rows.hpp"
#include "db/statement.hpp"
#include "desktop/desktop_session.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/server_process.hpp"
#include "fixtures/xvfb_display.hpp"

namespace fs = std::filesystem;
using kestrin::testing::DesktopSession;
using kestrin::testing::FakeDashboard;
using kestrin::testing::SandboxTest;
using kestrin::testing::XvfbDisplay;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

fs::path artefact_dir() {
    return fs::path(KESTRIN_BINARY_DIR) / "artefacts" / "desktop";
}

// Every line of a file `env` wrote, by name.
std::multimap<std::string, std::string> environment_in(const fs::path& file) {
    std::multimap<std::string, std::string> out;
    std::istringstream in(kestrin::testing::read_text(file));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

class WindowHooksTest : public SandboxTest {
  protected:
    void SetUp() override {
        auto x = XvfbDisplay::start();
        ASSERT_TRUE(x.has_value()) << x.error();
        display_.emplace(std::move(*x));
        sandbox.write_file("home/.config/kestrin-agent/config.toml",
                           "dashboard_url = \"" + dash.url() + "\"\n");
    }

    std::unique_ptr<DesktopSession> start_program(
        std::vector<std::pair<std::string, std::optional<std::string>>> environment) {
        auto session = DesktopSession::start(
            {display_->name(), sandbox.path("program.log"), dash.url(), std::move(environment)});
        if (!session) {
            ADD_FAILURE() << session.error();
            return nullptr;
        }
        return std::move(*session);
    }

    fs::path db_path() const { return sandbox.path("home/.local/share/com.kestrin.agent/agent.db"); }

    // A connection of the test's own to the program's agent.db.
    template <class F>
    void with_db(F&& f) const {
        sqlite3* handle = nullptr;
        if (sqlite3_open_v2(db_path().c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(handle, 5000);
            f(handle);
        } else {
            ADD_FAILURE() << "agent.db cannot be opened";
        }
        sqlite3_close(handle);
    }

    // A local job with these hooks, due only in 2099 so that the cron scheduler leaves it alone; its id.
    std::string create_job(DesktopSession& s, const std::string& name, const fs::path& source,
                           const fs::path& destination, const json& hooks) {
        const auto created = s.invoke("create_job", {{"name", name},
                                                     {"schedule", "0 0 2 * * *"},
                                                     {"source", source.string()},
                                                     {"destination", destination.string()},
                                                     {"protocol", "local"}});
        EXPECT_TRUE(created && created->contains("ok")) << created.value_or(json());
        if (!created || !created->contains("ok")) return "";
        const std::string id = (*created)["ok"].get<std::string>();
        // The hooks column is the user's to fill (the Jobs form has no field for it).
        with_db([&](sqlite3* db) {
            const auto stored =
                kestrin::db::execute(db, "UPDATE jobs SET hooks = ?1, next_run_at = ?2 WHERE id = ?3",
                                     hooks.dump(), "2099-01-01T00:00:00Z", id);
            EXPECT_TRUE(stored.has_value()) << stored.error();
        });
        return id;
    }

    // Clicks Run Now on the job's row of the Jobs view, shown anew so that it lists the job.
    void run_now(DesktopSession& s, const std::string& name) {
        ASSERT_TRUE(s.click_when_shown("//nav//button[normalize-space()='Home']").has_value());
        ASSERT_TRUE(s.click_when_shown("//nav//button[normalize-space()='Jobs']").has_value());
        ASSERT_TRUE(
            s.click_when_shown("//li[contains(., '" + name + "')]//button[normalize-space()='Run Now']")
                .has_value());
    }

    // The job's runs in agent.db once there is one: status and error text.
    std::vector<kestrin::testing::SqlRow> runs_of(const std::string& id) {
        std::vector<kestrin::testing::SqlRow> rows;
        EXPECT_TRUE(kestrin::testing::wait_until(
            [&] {
                rows.clear();
                with_db([&](sqlite3* db) {
                    for (auto& row :
                         kestrin::testing::sql_rows(db, "SELECT job_id, status, error_message FROM job_runs"))
                        if (row[0] == id) rows.push_back({row[1], row[2]});
                });
                return !rows.empty();
            },
            kestrin::testing::kFailAfter));
        return rows;
    }

    void screenshot(DesktopSession& s, const std::string& name) {
        const auto shot = s.driver().screenshot(artefact_dir() / (name + ".png"));
        EXPECT_TRUE(shot.has_value()) << shot.error();
    }

    FakeDashboard dash;
    std::optional<XvfbDisplay> display_;
};

TEST_F(WindowHooksTest, RunNowRunsTheJobsHooksAndAPreTransferExitCodeFailsTheRunAndItsTransfer) {
    // A value of the hooks' own variable that the program inherited is replaced, not doubled.
    auto s = start_program({{"KESTRIN_STATUS", "inherited"}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for_log("kestrin_agent", "Cron scheduler started")) << s->log();
    fs::create_directories(sandbox.path("out"));
    const fs::path source = kestrin::testing::write_random_file(sandbox.path("in/photo.jpg"), 200000);
    const fs::path destination = sandbox.path("out/photo.jpg");
    const std::string id = create_job(*s, "hooked", source, destination,
                                      {{"pre_transfer", "env > " + sandbox.path("pre.env").string()},
                                       {"post_transfer", "env > " + sandbox.path("post.env").string()}});
    run_now(*s, "hooked");
    EXPECT_EQ(runs_of(id), (std::vector<kestrin::testing::SqlRow>{{"success", "NULL"}})) << s->log();
    EXPECT_EQ(kestrin::testing::sha256_file(destination), kestrin::testing::sha256_file(source));
    struct Case {
        const char* file;
        const char* status;
        const char* bytes;
    };
    for (const Case& c : {Case{"pre.env", "queued", "0"}, Case{"post.env", "completed", "200000"}}) {
        SCOPED_TRACE(c.file);
        const auto env = environment_in(sandbox.path(c.file));
        ASSERT_EQ(env.count("KESTRIN_STATUS"), 1u);
        EXPECT_EQ(env.find("KESTRIN_STATUS")->second, c.status);
        EXPECT_EQ(env.find("KESTRIN_BYTES_TRANSFERRED")->second, c.bytes);
        EXPECT_EQ(env.find("KESTRIN_TRANSFER_ID")->second, id);
        EXPECT_EQ(env.find("KESTRIN_SOURCE_PATH")->second, source.string());
        EXPECT_EQ(env.find("KESTRIN_DEST_PATH")->second, destination.string());
    }

    // A pre-transfer hook that exits with 3: the run fails with its text, nothing is copied, no
    // on-failure hook runs, and the transfer ends failed instead of showing running for ever.
    const fs::path failure_ran = sandbox.path("failure-ran");
    const std::string gated =
        create_job(*s, "gated", source, sandbox.path("out/gated.jpg"),
                   {{"pre_transfer", "exit 3"}, {"on_failure", "touch " + failure_ran.string()}});
    run_now(*s, "gated");
    EXPECT_EQ(
        runs_of(gated),
        (std::vector<kestrin::testing::SqlRow>{{"failed", "Pre-transfer hook failed with exit code 3"}}));
    // The page's fixed text for a failed run, over the view's heading.
    ASSERT_TRUE(
        s->wait_for_script("const a = document.querySelector('[role=alert]'); return a !== null && "
                           "a.textContent.includes('Failed to run "
                           "job') && a.getBoundingClientRect().top >= 0;"));
    // Two frames, so that the screenshot shows it painted.
    ASSERT_TRUE(
        s->driver().execute_async("const done = arguments[arguments.length - 1];"
                                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
                                  json::array()));
    screenshot(*s, "jobs_pre_transfer_hook_failed");
    EXPECT_FALSE(fs::exists(sandbox.path("out/gated.jpg")));
    EXPECT_FALSE(fs::exists(failure_ran));
    const auto stats = s->invoke("get_transfer_stats", json::object());
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ((*stats)["ok"]["running"], 0) << *stats;
    EXPECT_EQ((*stats)["ok"]["failed"], 1) << *stats;
    EXPECT_EQ((*stats)["ok"]["completed"], 1) << *stats;
}

}  // namespace
