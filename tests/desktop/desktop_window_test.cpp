// The desktop program through its real window: WebKitWebDriver drives kestrin_agent on a private
// X server, against a temp HOME, a real agent.db, real files and the fake dashboard.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/xvfb_display.hpp"

namespace fs = std::filesystem;
using kestrin::testing::DesktopSession;
using kestrin::testing::FakeDashboard;
using kestrin::testing::log_records;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;
using kestrin::testing::XvfbDisplay;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Rows of a query on agent.db, each column as text ("" for NULL).
std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
    // Opens the database read-only on each call, so every poll sees what the program has committed
    // up to that moment. The busy timeout lets a read wait up to two seconds for a writer's lock.
    // If opening or preparing fails, the result is simply no rows, and stepping stops at the first
    // result that is not a row.
    std::vector<std::vector<std::string>> rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return rows;
    }
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                // A NULL column becomes "", so NULL and an empty text cannot be told apart in the
                // result.
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return rows;
}

// WebDriver's key codes (U+E010 End, U+E003 Backspace) in UTF-8.
constexpr const char* kEnd = "\xEE\x80\x90";
constexpr const char* kBackspace = "\xEE\x80\x83";

fs::path artefact_dir() {
    // Screenshots are written under the build directory and not into the sandbox.
    return fs::path(KESTRIN_BINARY_DIR) / "artefacts" / "desktop";
}

class DesktopWindowTest : public SandboxTest {
  protected:
    void SetUp() override {
        // Each test gets its own X display, kept for the whole test; a failed start ends the test
        // before its body runs.
        auto x = XvfbDisplay::start();
        ASSERT_TRUE(x.has_value()) << x.error();
        display_.emplace(std::move(*x));
        // The program's dashboard is the fake one; there is no key yet, so it registers.
        sandbox.write_file("home/.config/kestrin-agent/config.toml",
                           "dashboard_url = \"" + dash.url() + "\"\n");
    }

    std::unique_ptr<DesktopSession> start_program() {
        // Options are given in order: the display's name, a log file inside the sandbox, and the
        // fake dashboard's URL as the update URL, so the update check also goes to the fake.
        auto session = DesktopSession::start({display_->name(), sandbox.path("program.log"), dash.url()});
        // Records the failure and returns null, so each test follows with ASSERT_TRUE(s).
        if (!session) {
            ADD_FAILURE() << session.error();
            return nullptr;
        }
        return std::move(*session);
    }

    // The database the program creates under the sandbox's home.
    fs::path db_path() const { return sandbox.path("home/.local/share/com.kestrin.agent/agent.db"); }

    void screenshot(DesktopSession& s, const std::string& name) {
        // The file is named after the step, so each test leaves one image per named step.
        const auto shot = s.driver().screenshot(artefact_dir() / (name + ".png"));
        EXPECT_TRUE(shot.has_value()) << shot.error();
    }

    // Opens a view through the navigation bar.
    void open_view(DesktopSession& s, const std::string& label) {
        // Matches a button in the nav or header whose whitespace-normalized text equals the label
        // exactly, so "Jobs" does not match a button reading "Jobs list".
        auto clicked = s.click_when_shown("//nav//button[normalize-space()='" + label +
                                          "'] | //header//button[normalize-space()='" + label + "']");
        ASSERT_TRUE(clicked.has_value()) << clicked.error();
    }

    void fill(DesktopSession& s, const std::string& id, const std::string& text) {
        // The forms are disabled while their view loads.
        ASSERT_TRUE(s.wait_for_script(
            "const e = document.getElementById(arguments[0]); return e !== null && e.matches(':enabled');",
            id));
        // Looked up only after the wait above, so the element found is the enabled one.
        auto element = s.driver().find_css("#" + id);
        ASSERT_TRUE(element.has_value()) << element.error();
        // End, a Backspace per character, then the text: the page sees the user's own input events.
        const auto current = s.driver().execute("return document.getElementById(arguments[0]).value.length;",
                                                json::array({id}));
        // Example: a field holding "abc" gets End, three Backspaces and then the new text. If the
        // length cannot be read, no Backspaces are sent.
        std::string keys = kEnd;
        for (int i = 0; i < current.value_or(json(0)).get<int>(); ++i) keys += kBackspace;
        auto typed = s.driver().type(*element, keys + text);
        ASSERT_TRUE(typed.has_value()) << typed.error();
        // The field must then hold exactly `text`, so leftover characters or a field that rewrites
        // its input fail here.
        ASSERT_EQ(s.driver()
                      .execute("return document.getElementById(arguments[0]).value;", json::array({id}))
                      .value_or(json()),
                  text);
    }

    // A fixture member, so it exists before SetUp, which writes its URL into the program's config.
    FakeDashboard dash;
    // Empty until SetUp fills it. Each test's session is a local of the test body, so it ends
    // before the display and the dashboard do.
    std::optional<XvfbDisplay> display_;
};

TEST_F(DesktopWindowTest, OpensThePageRunsTheSetUpInOrderAndAnswersThroughTheBridge) {
    auto s = start_program();
    ASSERT_TRUE(s);

    // The page is the app's own, served from the kestrin scheme, and the window opens at 1200 by
    // 800.
    EXPECT_EQ(s->driver().get("/url").value_or(json()), "kestrin://app/index.html");
    EXPECT_EQ(s->driver().get("/title").value_or(json()), "Orvanta Agent");
    const auto rect = s->driver().get("/window/rect");
    ASSERT_TRUE(rect.has_value()) << rect.error();
    EXPECT_EQ((*rect)["width"], 1200);
    EXPECT_EQ((*rect)["height"], 800);
    ASSERT_TRUE(
        s->wait_for_script("return document.querySelector('#root') !== null && "
                           "document.body.innerText.includes('Welcome to Orvanta Agent');"));
    screenshot(*s, "home");

    // The window does not shrink below its minimum.
    const auto shrunk = s->driver().post("/window/rect", {{"width", 500}, {"height", 400}});
    ASSERT_TRUE(shrunk.has_value()) << shrunk.error();
    EXPECT_GE((*shrunk)["width"].get<int>(), 800) << *shrunk;
    EXPECT_GE((*shrunk)["height"].get<int>(), 600) << *shrunk;
    ASSERT_TRUE(s->driver().post("/window/rect", {{"width", 1200}, {"height", 800}}).has_value());

    // The set-up steps, in their order: the progress emitter before the registration, so that
    // a run started while the registration waits reaches the page; the rest after it.
    ASSERT_TRUE(s->wait_for_log("kestrin_agent", "Checking for updates (current version: 0.3.0)"));
    // The search for each expected line starts where the previous one was found, so the lines must
    // appear in this order. Other lines may come between them. If the tray line came before the
    // registration line, its search would start past it and fail.
    const auto lines = log_records(s->log());
    const std::vector<std::string> expected = {
        "kestrin_agent::ui::events: Starting transfer progress emitter",
        "kestrin_agent::ui::events: Transfer progress emitter started",
        "kestrin_agent::ui::commands: No API key found, performing self-registration...",
        "kestrin_agent::ui::tray: System tray initialized",
        "kestrin_agent: Cron scheduler started",
        "kestrin_agent: Checking for updates (current version: 0.3.0)",
    };
    auto at = lines.begin();
    for (const auto& line : expected) {
        at = std::find(at, lines.end(), line);
        ASSERT_NE(at, lines.end()) << "missing or out of order: " << line << "\n" << s->log();
    }
    EXPECT_TRUE(fs::exists(db_path()));
    ASSERT_TRUE(dash.wait_for_requests(1));
    // With no key in the config, the first request the dashboard sees is the registration.
    EXPECT_EQ(dash.requests()[0].target, "/api/agents/register");

    struct Case {
        std::string command;
        json args;
        json expected;  // {"ok": value} or {"rejected": text, "type": "string"}
    };
    // Command names are matched exactly: a changed letter case, a trailing space or an empty name
    // is rejected with the name quoted as given, hence the double spaces. A missing argument names
    // the key and the command.
    const std::vector<Case> cases = {
        {"list_jobs", json::object(), {{"ok", json::array()}}},
        {"list_transfers", json::object(), {{"ok", json::array()}}},
        {"get_setting", {{"key", "no_such_setting"}}, {{"ok", nullptr}}},
        {"List_jobs", json::object(), {{"rejected", "Command List_jobs not found"}, {"type", "string"}}},
        {"list_jobs ", json::object(), {{"rejected", "Command list_jobs  not found"}, {"type", "string"}}},
        {"", json::object(), {{"rejected", "Command  not found"}, {"type", "string"}}},
        {"toggle_job",
         {{"id", "x"}},
         {{"rejected",
           "invalid args `enabled` for command `toggle_job`: command toggle_job missing required key "
           "enabled"},
          {"type", "string"}}},
    };
    for (const auto& c : cases) {
        // Each call goes through the page's bridge, so a failure here means the script itself
        // failed, not that the command was rejected.
        const auto answer = s->invoke(c.command, c.args);
        ASSERT_TRUE(answer.has_value()) << c.command << ": " << answer.error();
        EXPECT_EQ(*answer, c.expected) << "command '" << c.command << "'";
    }

    // Each view counts as loaded once it shows a heading and no longer shows "Loading".
    for (const std::string view : {"Transfers", "Jobs", "Settings"}) {
        open_view(*s, view);
        ASSERT_TRUE(
            s->wait_for_script("return document.querySelector('h1, h2') !== null && "
                               "!document.body.innerText.includes('Loading');",
                               kestrin::testing::kFailAfter));
        screenshot(*s, "view_" + view);
    }
}

TEST_F(DesktopWindowTest, RefusesNavigationFramesAndWindowsOutsideTheApp) {
    auto s = start_program();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for_log("kestrin_agent", "Cron scheduler started"));
    // Cleared so that the check at the end sees only requests made by the steps below.
    dash.clear_requests();

    const std::string elsewhere = dash.url() + "/elsewhere";
    // Three ways out of the app, each pointed at another path of the fake dashboard: a top-level
    // navigation, a new window and an iframe.
    ASSERT_TRUE(s->driver().execute("location.href = arguments[0]; return true;", json::array({elsewhere})));
    ASSERT_TRUE(s->driver().execute("window.open(arguments[0]); return true;", json::array({elsewhere})));
    ASSERT_TRUE(
        s->driver().execute("const f = document.createElement('iframe'); f.src = arguments[0];"
                            "document.body.appendChild(f); return true;",
                            json::array({elsewhere})));
    // After the refusal is logged: the URL is unchanged, the bridge still answers, and only one
    // window is open.
    ASSERT_TRUE(s->wait_for_log("kestrin_agent::desktop", "Refused a navigation outside the app"));
    // The page is still the app's and still answers; nothing reached the other origin.
    EXPECT_EQ(s->driver().get("/url").value_or(json()), "kestrin://app/index.html");
    const auto answer = s->invoke("list_jobs", json::object());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (json{{"ok", json::array()}}));
    EXPECT_EQ(s->driver().get("/window/handles").value_or(json()).size(), 1u);

    // The served page allows no inline script.
    ASSERT_TRUE(
        s->driver().execute("const e = document.createElement('script');"
                            "e.textContent = 'window.__inline = true;';"
                            "document.head.appendChild(e); return true;"));
    EXPECT_EQ(s->driver().execute("return window.__inline === true;").value_or(json()), false);

    // A message that does not come from the injected bridge reaches no command.
    const auto forged = s->driver().execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.kestrin.postMessage(JSON.stringify("
        "  { kind: 'invoke', command: 'list_jobs', args: {} })).then(done, (e) => done('rejected: ' + e));");
    ASSERT_TRUE(forged.has_value()) << forged.error();
    EXPECT_EQ(json::parse(forged->get<std::string>()),
              (json{{"ok", false}, {"error", "Command list_jobs not found"}}));
    // No request for the other path reached the fake dashboard.
    for (const auto& r : dash.requests()) EXPECT_NE(r.target, "/elsewhere");
}

TEST_F(DesktopWindowTest, HostileMessagesOnTheBridgeAreAnsweredAndTheProgramLivesOn) {
    auto s = start_program();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for_log("kestrin_agent", "Cron scheduler started"));

    // Any script of the page may post anything; each message is answered, none ends the program.
    const std::vector<std::pair<std::string, std::string>> posted = {
        {"JSON.stringify({token: 5})", "Command  not found"},
        {"JSON.stringify({token: 5, kind: 'invoke', command: 'list_jobs'})", "Command list_jobs not found"},
        {"JSON.stringify({token: 'x', kind: 7, command: 'list_jobs'})", "Command list_jobs not found"},
        {"JSON.stringify({token: {}, kind: 'invoke', command: ['list_jobs']})", "Command  not found"},
        {"[JSON.stringify({token: 5, kind: 'invoke', command: 'list_jobs'}), '{}']",
         "Command list_jobs not found"},
        {"[{token: 5}, 7]", "Command  not found"},
        {"42", "Command  not found"},
    };
    for (const auto& [message, error] : posted) {
        const auto answer = s->driver().execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.kestrin.postMessage(" +
            message + ").then(done, (e) => done('rejected: ' + e));");
        ASSERT_TRUE(answer.has_value()) << message << ": " << answer.error() << "\n" << s->log();
        EXPECT_EQ(json::parse(answer->get<std::string>()), (json{{"ok", false}, {"error", error}}))
            << message;
    }

    // The page's own calls, with arguments no command can take or that a lone surrogate spoils.
    const auto call = [&](const std::string& args_script, const std::string& command) {
        // Builds the arguments inside the page by running args_script in a function, so values
        // JSON cannot carry from the test, such as lone surrogates, reach invoke. The command goes
        // in as arguments[0].
        return s->driver().execute_async(
            "const done = arguments[arguments.length - 1];"
            "const args = (() => {" +
                args_script +
                "})();"
                "window.kestrin.invoke(arguments[0], args).then("
                "  (v) => done({ ok: v === undefined ? null : v }), (e) => done({ rejected: e }));",
            json::array({command}));
    };
    struct Case {
        std::string label;
        std::string command;
        std::string args_script;  // returns the arguments
        json expected;
    };
    // The cases run in order and build on each other. The first two hit the depth limit of 128 and
    // the limit of 1048576 characters. The lone surrogates are stored as U+FFFD, so both spellings
    // of the key find the same row. The last case shows that the 50 MB value refused earlier left
    // nothing behind.
    const std::vector<Case> cases = {
        {"nested 5,000 deep",
         "get_setting",
         "let v = 'x'; for (let i = 0; i < 5000; ++i) v = [v]; return { key: v };",
         {{"rejected",
           "invalid args `key` for command `get_setting`: nesting deeper than 128 levels at byte 134"}}},
        {"50 MB",
         "set_setting",
         "return { key: 'big', value: 'x'.repeat(50 * 1024 * 1024) };",
         {{"rejected",
           "invalid args `args` for command `set_setting`: the message is longer than 1048576 characters"}}},
        {"a lone surrogate is stored as U+FFFD",
         "set_setting",
         "return { key: 'a\\ud800b', value: 'v\\udc00' };",
         {{"ok", nullptr}}},
        {"and read back by either name",
         "get_setting",
         "return { key: 'a\\ud800b' };",
         {{"ok", "v\xEF\xBF\xBD"}}},
        {"the replacement's own", "get_setting", "return { key: 'a\\ufffdb' };", {{"ok", "v\xEF\xBF\xBD"}}},
        {"the large value was not stored", "get_setting", "return { key: 'big' };", {{"ok", nullptr}}},
    };
    for (const auto& c : cases) {
        // A failed script, as opposed to a rejected call, aborts the test with the program's log.
        const auto answer = call(c.args_script, c.command);
        ASSERT_TRUE(answer.has_value()) << c.label << ": " << answer.error() << "\n" << s->log();
        EXPECT_EQ(*answer, c.expected) << c.label;
    }
    // Arguments that JSON cannot write reject the call's promise with a plain string, as every
    // failure of a call does: invoke itself never throws.
    const std::vector<std::pair<std::string, std::string>> unwritable = {
        {"a cycle", "const o = { key: 'k' }; o.self = o; return o;"},
        {"a nesting past the stack",
         "let v = 'x'; for (let i = 0; i < 1000000; ++i) v = [v]; return { key: v };"},
        {"an object nested past the stack",
         "let v = {}; for (let i = 0; i < 1000000; ++i) v = { v }; return v;"},
        {"a BigInt", "return { key: 1n };"},
        {"a throwing toJSON", "return { key: { toJSON() { throw new Error('no'); } } };"},
    };
    for (const auto& [label, args_script] : unwritable) {
        // A synchronous throw from invoke is reported as threw and fails the expectation. A
        // rejection passes only when its reason is a non-empty string.
        const auto answer = s->driver().execute_async(
            "const done = arguments[arguments.length - 1];"
            "const args = (() => {" +
            args_script +
            "})();"
            "let answer;"
            "try { answer = window.kestrin.invoke('get_setting', args); }"
            "catch (e) { done({ threw: String(e) }); return; }"
            "answer.then((v) => done({ ok: v }),"
            "  (e) => done({ rejected: typeof e === 'string' && e !== '' ? 'a text' : 'not a text: ' + e "
            "}));");
        ASSERT_TRUE(answer.has_value()) << label << ": " << answer.error() << "\n" << s->log();
        EXPECT_EQ(*answer, (json{{"rejected", "a text"}})) << label;
    }

    // The program still answers.
    const auto jobs = s->invoke("list_jobs", json::object());
    ASSERT_TRUE(jobs.has_value()) << jobs.error();
    EXPECT_EQ(*jobs, (json{{"ok", json::array()}}));
    screenshot(*s, "after_hostile_messages");
}

TEST_F(DesktopWindowTest, UserCreatesAndRunsAJobCreatesAndCancelsATransferAndSavesSettings) {
    auto s = start_program();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for_log("kestrin_agent", "Cron scheduler started"));
    // Large enough to be copied in many chunks, so the page hears the run while it is running.
    fs::create_directories(sandbox.path("data"));
    // 4u << 20 is 4 MiB of random bytes.
    const fs::path source = kestrin::testing::write_random_file(sandbox.path("data/report.txt"), 4u << 20);
    const fs::path target = sandbox.path("copies/report.txt");
    // Jobs pack their source: the copy arrives unpacked in a folder named after the archive.
    const fs::path arrived = sandbox.path("copies/report/report.txt");
    fs::create_directories(target.parent_path());

    // Jobs: create, run now, its run in agent.db and the copied file.
    open_view(*s, "Jobs");
    ASSERT_TRUE(s->wait_for_script("return document.querySelector('#job-name') !== null;"));
    fill(*s, "job-name", "Nightly report");
    fill(*s, "job-schedule", "0 2 * * *");
    fill(*s, "job-source", source.string());
    fill(*s, "job-destination", target.string());
    // The protocol is a select and not a text field, so it is set directly and given a change
    // event that bubbles, as the page's own handlers expect.
    ASSERT_TRUE(
        s->driver().execute("const p = document.querySelector('#job-protocol'); p.value = 'local';"
                            "p.dispatchEvent(new Event('change', {bubbles: true})); return true;"));
    ASSERT_TRUE(s->click_when_shown("//button[normalize-space()='Create Job']").has_value());
    // The page hears the run's progress; a subscription that was ended hears nothing.
    ASSERT_TRUE(
        s->driver()
            .execute("window.__heard = []; window.__ended = []; window.__completes = [];"
                     "window.kestrin.listen('transfer:progress', (p) => window.__heard.push(p));"
                     "window.kestrin.listen('transfer:complete', (p) => window.__completes.push(p));"
                     "const stop = window.kestrin.listen('transfer:progress', (p) => window.__ended.push(p));"
                     "stop(); return typeof stop;")
            .value_or(json()) == "function");
    ASSERT_TRUE(
        s->click_when_shown("//li[contains(., 'Nightly report')]//button[normalize-space()='Run Now']")
            .has_value());
    // Polls the database until this job's first run reaches success; on timeout the program's log
    // is printed.
    ASSERT_TRUE(kestrin::testing::wait_until(
        [&] {
            const auto runs = query(db_path(),
                                    "SELECT r.status FROM job_runs r JOIN jobs j ON j.id = r.job_id "
                                    "WHERE j.name = 'Nightly report'");
            return !runs.empty() && runs[0][0] == "success";
        },
        kestrin::testing::kFailAfter))
        << s->log();
    // The copy arrived unpacked and matches the source byte for byte.
    EXPECT_EQ(kestrin::testing::sha256_file(arrived), kestrin::testing::sha256_file(source));
    ASSERT_TRUE(s->wait_for_script("return window.__heard.length > 0;"));
    const auto heard = s->driver().execute("return [window.__heard, window.__ended.length];");
    ASSERT_TRUE(heard.has_value()) << heard.error();
    // The last progress event heard. Its percent must equal the byte ratio exactly: for example,
    // 2097152 of 4194304 bytes gives 50.
    const auto& last = (*heard)[0].back();
    EXPECT_TRUE(last["status"] == "running" || last["status"] == "completed") << *heard;
    // The run moves the packed file, so its count is measured against the source's size.
    EXPECT_EQ(last["percent"].get<double>(),
              last["bytes_transferred"].get<double>() / last["bytes_total"].get<double>() * 100.0)
        << *heard;
    EXPECT_EQ((*heard)[1], 0) << *heard;
    // The run's transfer ended once, and the page heard of it once.
    ASSERT_TRUE(s->wait_for_script("return window.__completes.length > 0;"))
        << s->driver().execute("return window.__heard.slice(-3);").value_or(json());
    // One more round trip through the bridge before counting, and the count must then be exactly
    // one.
    ASSERT_TRUE(s->invoke("list_jobs", json::object()).has_value());
    const auto completes = s->driver().execute("return window.__completes;");
    ASSERT_TRUE(completes.has_value()) << completes.error();
    ASSERT_EQ(completes->size(), 1u) << *completes;
    EXPECT_EQ((*completes)[0]["success"], true) << *completes;
    // The completion names the same transfer the progress events did.
    EXPECT_EQ((*completes)[0]["id"], last["id"]) << *completes;
    screenshot(*s, "jobs_after_run");

    // Transfers: create one (it waits in the queue), then cancel it.
    open_view(*s, "Transfers");
    ASSERT_TRUE(s->wait_for_script("return document.querySelector('#transfer-source') !== null;"));
    fill(*s, "transfer-source", source.string());
    fill(*s, "transfer-destination", sandbox.path("copies/other.txt").string());
    ASSERT_TRUE(s->click_when_shown("//button[normalize-space()='Create Transfer']").has_value());
    // Waits for the new transfer's row, then clicks the first Cancel button in a list item. The
    // row must end as failed with the cancellation message.
    ASSERT_TRUE(kestrin::testing::wait_until(
        [&] { return query(db_path(), "SELECT id FROM transfers").size() == 1; }, 60s));
    ASSERT_TRUE(s->click_when_shown("//li//button[normalize-space()='Cancel']").has_value());
    ASSERT_TRUE(kestrin::testing::wait_until(
        [&] {
            const auto rows = query(db_path(), "SELECT status, error_message FROM transfers");
            return rows.size() == 1 && rows[0][0] == "failed" && rows[0][1] == "Transfer cancelled";
        },
        kestrin::testing::kFailAfter));
    screenshot(*s, "transfers_after_cancel");

    // Settings: a changed value reaches the settings table.
    open_view(*s, "Settings");
    // The view has loaded its values once its Save button is ready.
    ASSERT_TRUE(
        s->wait_for_script("return [...document.querySelectorAll('button')].some("
                           "(b) => b.textContent.trim() === 'Save Settings' && !b.disabled);"));
    // Sets the maximum concurrent transfers to 7 by typing, as a user would.
    fill(*s, "max-concurrent", "7");
    ASSERT_TRUE(s->click_when_shown("//button[normalize-space()='Save Settings']").has_value());
    ASSERT_TRUE(
        s->wait_for_script("return document.body.innerText.includes('Settings saved successfully.');"));
    // Builds "key=value " for every row. "=7 " then matches only a value that is exactly 7: "=17 "
    // does not contain it, because the 7 there follows a 1 and not an equals sign.
    const auto rows = query(db_path(), "SELECT key, value FROM settings ORDER BY key");
    std::string all;
    for (const auto& r : rows) all += r[0] + "=" + r[1] + " ";
    EXPECT_NE(all.find("=7 "), std::string::npos) << all;
    screenshot(*s, "settings_saved");
}

TEST_F(DesktopWindowTest, FailedSelfRegistrationLeavesItRunningAndThePageRegistersLater) {
    // The scripted 500 answers the registration at start. reset_scripts later restores the fake's
    // normal answers.
    dash.script("POST", "/api/agents/register",
                {Reply::json(500, {{"success", false}, {"rejected", "down"}})});
    auto s = start_program();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for_log("kestrin_agent", "Cron scheduler started"));
    // At least the failed registration has been seen; later counts are compared against this one.
    const auto tried = dash.request_count();
    EXPECT_GE(tried, 1u);
    const auto answer = s->invoke("get_dashboard_status", json::object());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["ok"]["is_registered"], false) << *answer;

    // The dashboard is back: the user points the Settings view at it, turns the connection on,
    // saves and registers.
    dash.reset_scripts();
    open_view(*s, "Settings");
    // The field shows the stored address once the section has loaded.
    ASSERT_TRUE(s->wait_for_script(
        "return document.getElementById('dashboard-url')?.value === 'http://localhost:3001';"));
    fill(*s, "dashboard-url", dash.url());
    // The box is clicked only if it is unchecked, so it ends up checked either way.
    ASSERT_TRUE(s->driver()
                    .execute("const box = document.getElementById('dashboard-enabled');"
                             "if (!box.checked) box.click(); return box.checked;")
                    .value_or(json()) == true);
    ASSERT_TRUE(s->click_when_shown("//button[normalize-space()='Save Dashboard Config']").has_value());
    ASSERT_TRUE(s->wait_for_log("kestrin_agent::ui::commands", "Dashboard configuration updated"));
    // The section reloads its status after saving; the buttons are ready again once it has.
    ASSERT_TRUE(s->wait_for_script(
        "const b = [...document.querySelectorAll('button')];"
        "return b.some((x) => x.textContent.trim() === 'Save Dashboard Config' && !x.disabled)"
        " && b.some((x) => x.textContent.trim() === 'Register with Dashboard' && !x.disabled);"));
    const auto register_button = s->click_when_shown("//button[normalize-space()='Register with Dashboard']",
                                                     kestrin::testing::kFailAfter);
    // The screenshot is saved only when the button was never shown, before the assertion fails
    // with the page's text.
    if (!register_button) screenshot(*s, "settings_without_register");
    ASSERT_TRUE(register_button.has_value())
        << register_button.error() << "\n"
        << s->driver().execute("return document.body.innerText;").value_or(json());
    // Polls the status through the bridge until it reports registered; the higher request count
    // shows that a new registration reached the fake.
    ASSERT_TRUE(kestrin::testing::wait_until(
        [&] {
            const auto status = s->invoke("get_dashboard_status", json::object());
            return status && (*status)["ok"]["is_registered"] == true;
        },
        kestrin::testing::kFailAfter))
        << s->log();
    EXPECT_GT(dash.request_count(), tried);
    screenshot(*s, "settings_registered");
}

}  // namespace
