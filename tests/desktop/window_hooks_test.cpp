// Run Now in the real window runs the job's own hooks: what a hook command sees, and a
// pre-transfer hook's exit code ending the run with its text and its transfer failed. And what
// the program's own children (a hook, the browser a link opens) inherit of its environment.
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

constexpr const char* kPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

class WindowHooksTest : public SandboxTest {
  protected:
    void SetUp() override {
        auto x = XvfbDisplay::start();
        ASSERT_TRUE(x.has_value()) << x.error();
        display_.emplace(std::move(*x));
        sandbox.write_file("home/.config/kestrin-agent/config.toml",
                           "dashboard_url = \"" + dash.url() + "\"\n");
    }

    // The user's browser is a stand-in that writes its environment and the link it was given to
    // `file`: the default program for web links, as the system's launcher looks it up.
    void install_browser(const fs::path& file) {
        const std::string part = file.string() + ".part";
        const fs::path script =
            sandbox.write_file("browser.sh", "#!/bin/sh\nenv > " + part + "\necho \"URL=$1\" >> " + part +
                                                 "\nmv " + part + " " + file.string() + "\n");
        fs::permissions(script, fs::perms::owner_all);
        sandbox.write_file(
            "home/.local/share/applications/stand-in-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" + script.string() +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        sandbox.write_file("home/.config/mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n"
                           "x-scheme-handler/http=stand-in-browser.desktop\n");
    }

    // Opens the link as the page does, through the bridge's shell.open.
    void open_link(DesktopSession& s, const std::string& url) {
        const auto opened = s.driver().execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.kestrin.shell.open(arguments[0]).then("
            "  () => done({ ok: true }), (e) => done({ rejected: String(e) }));",
            json::array({url}));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, json({{"ok", true}}));
    }

    std::unique_ptr<DesktopSession> start_program(
        std::vector<std::pair<std::string, std::optional<std::string>>> environment,
        const std::string& log = "program.log") {
        auto session =
            DesktopSession::start({display_->name(), sandbox.path(log), dash.url(), std::move(environment)});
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

// WebKit's processes paint on the CPU through a variable the program sets for itself where GL
// would be software. That variable is the program's own: a hook and the browser a link opens
// start without it. A value the user set stands, and every child gets it.
TEST_F(WindowHooksTest, ThePaintingVariableReachesAChildOnlyWhenTheUserSetIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
        std::optional<std::string> in_children;
    };
    const Case cases[] = {
        // Software GL whatever the machine has, so that the program makes the choice.
        {"program", {{kPaintingVariable, std::nullopt}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, std::nullopt},
        {"user", {{kPaintingVariable, "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, "1"},
    };
    fs::create_directories(sandbox.path("out"));
    const fs::path source = kestrin::testing::write_random_file(sandbox.path("in/photo.jpg"), 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path hook_env = sandbox.path(std::string(c.name) + "-hook.env");
        const fs::path browser_env = sandbox.path(std::string(c.name) + "-browser.env");
        install_browser(browser_env);
        auto s = start_program(c.environment, std::string(c.name) + ".log");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for_log("kestrin_agent", "Cron scheduler started")) << s->log();
        EXPECT_EQ(s->log().find("WebKit paints the page on the CPU") != std::string::npos, !c.in_children)
            << "the program says when it made the choice";

        const std::string id =
            create_job(*s, c.name, source, sandbox.path("out/" + std::string(c.name) + ".jpg"),
                       {{"pre_transfer", "env > " + hook_env.string()}});
        run_now(*s, c.name);
        EXPECT_EQ(runs_of(id), (std::vector<kestrin::testing::SqlRow>{{"success", "NULL"}})) << s->log();
        open_link(*s, "https://example.com/kestrin-" + std::string(c.name));
        ASSERT_TRUE(kestrin::testing::wait_until([&] { return fs::exists(browser_env); },
                                                 kestrin::testing::kFailAfter))
            << s->log();

        for (const fs::path& file : {hook_env, browser_env}) {
            SCOPED_TRACE(file.filename().string());
            const auto env = environment_in(file);
            const auto found = env.find(kPaintingVariable);
            EXPECT_EQ(found == env.end() ? std::nullopt : std::optional(found->second), c.in_children);
            // The rest of the program's environment is passed on.
            EXPECT_EQ(env.count("LIBGL_ALWAYS_SOFTWARE"), 1u);
        }
        EXPECT_EQ(environment_in(browser_env).find("URL")->second,
                  "https://example.com/kestrin-" + std::string(c.name));
    }
}

}  // namespace
