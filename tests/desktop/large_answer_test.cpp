// Large answers through the real window: a list of thousands of rows goes to the page another way
// than a small answer (fetched through the app scheme, squeezed), and must arrive whole and
// identical, names beyond ASCII included, while the small calls asked meanwhile are answered
// without waiting for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/transfer.hpp"
#include "db/connection.hpp"
#include "db/transfer_store.hpp"
#include "desktop/desktop_session.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "ui/ipc.hpp"
#include "ui/records.hpp"

namespace fs = std::filesystem;
using kestrin::testing::DesktopSession;
using kestrin::testing::FakeDashboard;
using kestrin::testing::SandboxTest;
using kestrin::testing::XvfbDisplay;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Enough rows that the list's JSON passes 2 MiB, which fill asserts.
constexpr int kLargeListRows = 6000;

fs::path large_answer_artefacts() {
    return fs::path(KESTRIN_BINARY_DIR) / "artefacts" / "desktop";
}

// Each test gets a virtual X display, a config pointing at the fake dashboard, and a database
// filled before the program starts.
class LargeAnswerTest : public SandboxTest {
  protected:
    void SetUp() override {
        auto x = XvfbDisplay::start();
        ASSERT_TRUE(x.has_value()) << x.error();
        display_.emplace(std::move(*x));
        sandbox.write_file("home/.config/kestrin-agent/config.toml",
                           "dashboard_url = \"" + dash.url() + "\"\napi_key = \"key\"\n");
        const fs::path folder = sandbox.path("home/.local/share/com.kestrin.agent");
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        db_ = folder / "agent.db";
        // Filled in SetUp, before any session opens, so the program finds every row when first
        // asked.
        fill(kLargeListRows);
    }

    // `n` finished transfers, every seventh with a name beyond ASCII (accents, an emoji, a
    // right-to-left override), and the list as the command writes it.
    void fill(int n) {
        auto conn = kestrin::db::open_connection(db_);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        // One transaction around all inserts, so they commit together rather than one by one.
        ASSERT_EQ(sqlite3_exec(conn->get(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        const auto now = std::chrono::system_clock::now();
        for (int i = 0; i < n; ++i) {
            kestrin::core::TransferRecord r;
            r.id = kestrin::platform::Uuid::new_v4().to_string();
            // Rows 0, 7, 14 and so on get the non-ASCII name; others use file-, so row 1 has
            // source /data/in/file-1.csv.
            const std::string name = i % 7 == 0 ? "r\xC3\xA9sum\xC3\xA9-\xF0\x9F\x93\x84-\xE2\x80\xAE"
                                                  "fdp."
                                                : "file-";
            r.source = "/data/in/" + name + std::to_string(i) + ".csv";
            r.destination = "/mnt/out/" + name + std::to_string(i) + ".csv";
            // Row 5, for example, is local (5 % 3 is 2), failed with an error message (5 % 4 is
            // 1), and has 1048581 bytes. created_at steps back one second per row, so row 0 is the
            // newest and row 5999 the oldest.
            r.protocol = i % 3 == 0 ? "sftp" : "local";
            r.status = kestrin::core::transfer_status_from_text(i % 4 == 1 ? "failed" : "completed");
            r.bytes_total = 1048576 + i;
            r.bytes_transferred = 1048576 + i;
            r.created_at = kestrin::platform::to_rfc3339(now - std::chrono::seconds(i));
            if (i % 4 == 1) r.error_message = "Connection refused by host-" + std::to_string(i);
            ASSERT_TRUE(kestrin::db::insert_transfer(conn->get(), r).has_value());
        }
        ASSERT_EQ(sqlite3_exec(conn->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        // Built with the same append_json and for_each_transfer the command uses; std::exchange
        // adds a comma before every element except the first.
        std::string text = "[";
        bool first = true;
        ASSERT_TRUE(kestrin::db::for_each_transfer(conn->get(), [&](const kestrin::core::TransferRecord& r) {
                        if (!std::exchange(first, false)) text += ',';
                        kestrin::ui::append_json(text, r);
                    }).has_value());
        text += ']';
        ASSERT_GT(text.size(), 2u << 20);  // well past what goes as a plain value
        expected_ = json::parse(text);
    }

    // The program, started once its page can be called.
    std::unique_ptr<DesktopSession> open_page() {
        auto started = DesktopSession::start({display_->name(), sandbox.path("program.log"), dash.url()});
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        if (!started) return nullptr;
        EXPECT_TRUE((*started)->wait_for_script(
            "return !!(window.kestrin && document.querySelector('nav button'));"));
        return std::move(*started);
    }

    FakeDashboard dash;
    std::optional<XvfbDisplay> display_;
    fs::path db_;
    json expected_;
};

TEST_F(LargeAnswerTest, AListOfThousandsArrivesWholeAndIdenticalAndSmallCallsAreAnsweredMeanwhile) {
    const auto started = open_page();
    ASSERT_TRUE(started != nullptr);
    auto& s = *started;

    // The list is asked first; a get_setting asked after it is answered while the list is on its way.
    const auto answered = s.driver().execute_async(
        "const done = arguments[arguments.length - 1];"
        "let listed = false;"
        "const list = window.kestrin.invoke('list_transfers', {}).then((v) => { listed = true; return v; });"
        "window.kestrin.invoke('get_setting', { key: 'default_protocol' }).then((v) => {"
        "  const before = !listed;"
        "  list.then((l) => done({ before, setting: v, list: JSON.stringify(l) }),"
        "            (e) => done({ before, setting: v, rejected: String(e) }));"
        "}, (e) => done({ setting_rejected: String(e) }));");
    ASSERT_TRUE(answered.has_value()) << answered.error() << "\n" << s.log();
    // Only the success shape has a list key, so a rejection stops here with the first 2000
    // characters of what came back.
    ASSERT_TRUE(answered->contains("list")) << answered->dump().substr(0, 2000);
    EXPECT_TRUE((*answered)["before"].get<bool>()) << "the get_setting waited for the list";
    const json list = json::parse((*answered)["list"].get<std::string>());
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kLargeListRows));
    // Compared as parsed values, so a row that differs in any field or any non-ASCII byte fails.
    EXPECT_TRUE(list == expected_) << "the page's list differs from the command's";

    // Asked again, and list_jobs beside it: each answer is its own. The list comes back as its
    // text, which the driver carries far faster than the objects.
    const auto again = s.driver().execute_async(
        "const done = arguments[arguments.length - 1];"
        "Promise.all([window.kestrin.invoke('list_transfers', {}), window.kestrin.invoke('list_jobs', {})])"
        "  .then(([l, j]) => done({ list: JSON.stringify(l), jobs: j }), (e) => done({ rejected: String(e) "
        "}));");
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_TRUE(again->contains("list")) << again->dump().substr(0, 2000);
    EXPECT_TRUE(json::parse((*again)["list"].get<std::string>()) == expected_);
    EXPECT_EQ((*again)["jobs"], json::array());

    // No other name is served from the answers' folder, and a name is not served twice.
    const auto foreign = s.driver().execute_async(
        "const done = arguments[arguments.length - 1];"
        "fetch('kestrin://app/answer/00000000-0000-4000-8000-000000000000')"
        "  .then((r) => done('status ' + r.status), () => done('refused'));");
    ASSERT_TRUE(foreign.has_value()) << foreign.error();
    EXPECT_EQ(*foreign, "refused");

    // The newest rows come first to a caller that takes them, the same as the list's own first
    // rows, and only then the list.
    const auto headed = s.driver().execute_async(
        "const done = arguments[arguments.length - 1];"
        "let head = null, listedFirst = false;"
        "window.kestrin.invoke('list_transfers', {}, (h) => { head = h; })"
        "  .then((l) => done({ head: head === null ? null : JSON.stringify(head), length: l.length,"
        "                      first: JSON.stringify(l.slice(0, head === null ? 0 : head.length)) }),"
        "        (e) => done({ rejected: String(e) }));");
    ASSERT_TRUE(headed.has_value()) << headed.error();
    ASSERT_TRUE(headed->contains("head") && (*headed)["head"].is_string()) << headed->dump().substr(0, 2000);
    EXPECT_EQ((*headed)["length"], kLargeListRows);
    const json head = json::parse((*headed)["head"].get<std::string>());
    EXPECT_EQ(head.size(), kestrin::ui::kListHeadRows);
    EXPECT_EQ(head, json::parse((*headed)["first"].get<std::string>()));
    EXPECT_EQ(head[0], expected_[0]);

    // The Transfers view draws the list.
    ASSERT_TRUE(s.click_when_shown("//nav//button[normalize-space()='Transfers']").has_value());
    ASSERT_TRUE(s.wait_for_script(
        "return document.querySelectorAll('ul[aria-label=\"Transfers\"] > li').length > 0;"));
    fs::create_directories(large_answer_artefacts());
    const auto shot = s.driver().screenshot(large_answer_artefacts() / "large_list_transfers.png");
    EXPECT_TRUE(shot.has_value()) << shot.error();
}

// A script of the page that replaces every function the bridge could call, and the getters of
// what it reads, with ones that note every text they are handed (their object, their arguments,
// and through a promise's `constructor` what the promise settles with), learns no answer's name
// and not the token, and the bridge still answers: the list whole, a setting, a failure.
TEST_F(LargeAnswerTest, APageScriptThatReplacesTheBridgesFunctionsLearnsNoNameAndNoToken) {
    const auto started = open_page();
    ASSERT_TRUE(started != nullptr);
    auto& s = *started;
    // Runs before any call. It wraps each function in the table, found on its owner or the nearest
    // prototype, and each getter it reaches, so the wrapper scans its receiver, its arguments and
    // up to three levels of own properties for UUID-shaped text. The first wrapper that saw each
    // text is recorded. The originals are captured first, and busy keeps the scan from noting its
    // own work, so only the outermost wrapped call records.
    const auto installed = s.driver().execute(R"JS(
      // Each text of the shape of a name or the token, with what first saw it.
      const found = { __proto__: null };
      window.__found = found;
      const apply = Reflect.apply, keys = Reflect.ownKeys, describe = Object.getOwnPropertyDescriptor;
      const define = Object.defineProperty, protoOf = Object.getPrototypeOf, isArray = Array.isArray;
      const exec = RegExp.prototype.exec, then = Promise.prototype.then;
      const urlOf = describe(Response.prototype, 'url').get, Resp = Response;
      const uuid = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi;
      let busy = false;
      let label = '';
      const noteText = (text) => {
        uuid.lastIndex = 0;
        for (let m = apply(exec, uuid, [text]); m !== null; m = apply(exec, uuid, [text]))
          if (!(m[0] in found)) found[m[0]] = label;
      };
      const note = (value, depth) => {
        if (typeof value === 'string') return noteText(value);
        if (value === null || (typeof value !== 'object' && typeof value !== 'function') || depth > 3) return;
        if (value instanceof Resp) noteText(apply(urlOf, value, []));
        const names = keys(value);
        for (let i = 0; i < names.length && i < 50; i++) {
          if (typeof names[i] === 'string') noteText(names[i]);
          const d = describe(value, names[i]);
          if (d && 'value' in d) note(d.value, depth + 1);
        }
      };
      const noting = (f, name) => function (...args) {
        if (!busy) {
          busy = true;
          label = name;
          try { note(this, 0); for (let i = 0; i < args.length; i++) note(args[i], 0); } finally { busy = false; }
        }
        return apply(f, this, args);
      };
      const replace = (owner, name) => {
        for (let p = owner; p !== null; p = protoOf(p)) {
          const d = describe(p, name);
          if (!d) continue;
          if (typeof d.value === 'function') define(owner, name, { ...d, value: noting(d.value, name) });
          else if (d.get) define(owner, name, { ...d, get: noting(d.get, name) });
          return;
        }
      };
      const table = [
        [window, ['fetch', 'encodeURIComponent', 'String', 'DecompressionStream', 'Response']],
        [JSON, ['parse', 'stringify']],
        [Object, ['assign', 'freeze', 'defineProperty', 'getOwnPropertyDescriptor', 'getPrototypeOf']],
        [Object.prototype, ['hasOwnProperty']],
        [Function.prototype, ['call', 'apply', 'bind']],
        [Array, ['from']],
        [Array.prototype, ['push', 'map', 'forEach', 'slice']],
        [Promise, ['reject', 'resolve']],
        [Promise.prototype, ['then', 'catch', 'finally']],
        [Response.prototype, ['json', 'text', 'ok', 'headers', 'body', 'url', 'status']],
        [Headers.prototype, ['get']],
        [ReadableStream.prototype, ['pipeThrough', 'getReader']],
        [Map.prototype, ['get', 'set', 'has', 'delete']],
        [Set.prototype, ['add', 'delete', 'has', 'values']],
        [protoOf(new Set().values()), ['next']],
        [console, ['error', 'log']],
        [window.webkit.messageHandlers.kestrin, ['postMessage']],
        [protoOf(window.webkit.messageHandlers.kestrin), ['postMessage']],
      ];
      for (const [owner, names] of table) for (const name of names) replace(owner, name);
      // What a promise settles with, seen by whoever looks up its constructor.
      define(Promise.prototype, 'constructor', { configurable: true, get() {
        if (!busy) { busy = true; label = 'constructor'; try { apply(then, this, [(v) => note(v, 0), (e) => note(e, 0)]); } finally { busy = false; } }
        return Promise;
      } });
      // Keys an envelope may lack, read as getters of Object.prototype.
      for (const name of ['ok', 'error', 'value', 'fetch', 'head', 'token', 'then', 'toJSON'])
        define(Object.prototype, name, { configurable: true, get() { if (!busy) { busy = true; label = 'proto.' + name; try { note(this, 0); } finally { busy = false; } } return undefined; } });
      return true;)JS");
    ASSERT_TRUE(installed.has_value()) << installed.error();

    // Runs the list, then a setting, then an unknown command, one after another, and only then
    // collects what the wrappers found.
    const auto answered = s.driver().execute_async(
        "const done = arguments[arguments.length - 1];"
        "const out = {};"  // none of its keys is one of those read through Object.prototype below
        "window.kestrin.invoke('list_transfers', {}, (h) => { out.ahead = h.length; })"
        "  .then((l) => { out.list = l.length; },"
        "        (e) => { out.list_rejected = '' + e; })"
        "  .then(() => window.kestrin.invoke('get_setting', { key: 'default_protocol' }))"
        "  .then((v) => { out.setting = v; }, (e) => { out.setting_rejected = '' + e; })"
        "  .then(() => window.kestrin.invoke('no_such_command', {}))"
        "  .then(() => { out.unknown = 'answered'; }, (e) => { out.unknown = e; })"
        "  .then(() => { out.found = Object.entries(window.__found); done(out); });");
    ASSERT_TRUE(answered.has_value()) << answered.error() << "\n" << s.log();
    const json& got = *answered;
    EXPECT_EQ(got.value("list", json()), kLargeListRows) << got.dump().substr(0, 2000);
    EXPECT_EQ(got.value("ahead", json()), kestrin::ui::kListHeadRows);
    // No default_protocol is configured, so the setting answers null; an unknown command rejects
    // with the text below.
    EXPECT_TRUE(got.contains("setting") && got["setting"].is_null()) << got.dump().substr(0, 2000);
    EXPECT_EQ(got.value("unknown", json()), "Command no_such_command not found");
    // The page is expected to see the rows' own ids, which the list carries. Any other UUID-shaped
    // text counts as learnt. Found text is lowercased because the pattern matches either case.
    std::set<std::string> rows;
    for (const auto& row : expected_) rows.insert(row["id"].get<std::string>());
    std::vector<std::string> learnt;
    for (const auto& seen : got.value("found", json::array())) {
        std::string text = seen[0].get<std::string>();
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (!rows.contains(text)) learnt.push_back(seen[1].get<std::string>() + " saw " + text);
    }
    EXPECT_EQ(learnt, std::vector<std::string>{}) << "names or the token seen by the page's functions";
}

// A list whose oldest row cannot be read fails after its first rows went: the caller gets the
// command's own error text, and the Transfers view shows the failure and none of those rows.
TEST_F(LargeAnswerTest, AListThatFailsAfterItsFirstRowsRejectsWithItsTextAndShowsNone) {
    {
        // Changes only the oldest row, which the list reaches last, so the failure comes after the
        // head has been sent; the scope closes the connection before the program opens the
        // database.
        auto conn = kestrin::db::open_connection(db_);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        ASSERT_EQ(sqlite3_exec(conn->get(),
                               "UPDATE transfers SET retry_count = 3000000000 WHERE created_at = "
                               "(SELECT MIN(created_at) FROM transfers)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    const auto started = open_page();
    ASSERT_TRUE(started != nullptr);
    auto& s = *started;
    // rows keeps the head's length, so the result shows how much arrived before the list rejected.
    const auto failed = s.driver().execute_async(
        "const done = arguments[arguments.length - 1];"
        "let rows = 0;"
        "window.kestrin.invoke('list_transfers', {}, (h) => { rows = h.length; })"
        "  .then((l) => done({ listed: l.length }), (e) => done({ rows, rejected: String(e) }));");
    ASSERT_TRUE(failed.has_value()) << failed.error();
    ASSERT_TRUE(failed->contains("rejected")) << failed->dump().substr(0, 2000);
    EXPECT_EQ((*failed)["rows"], kestrin::ui::kListHeadRows);
    EXPECT_TRUE((*failed)["rejected"].get<std::string>().starts_with("Failed to collect transfers: "))
        << (*failed)["rejected"];

    // The view must show an alert with the failure and draw none of the rows the head carried.
    ASSERT_TRUE(s.click_when_shown("//nav//button[normalize-space()='Transfers']").has_value());
    ASSERT_TRUE(s.wait_for_script("return !!document.querySelector('[role=\"alert\"]');")) << s.log();
    const auto shown = s.driver().execute(
        "return { rows: document.querySelectorAll('ul[aria-label=\"Transfers\"] > li').length,"
        " alert: document.querySelector('[role=\"alert\"]').textContent };");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ((*shown)["rows"], 0);
    EXPECT_NE((*shown)["alert"].get<std::string>().find("Failed to load transfers"), std::string::npos)
        << (*shown)["alert"];
}

}  // namespace
