// The dispatch as the shell sees it: which names it takes, and how each argument shape is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sql_rows.hpp"
#include "db/statement.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "ui/ipc_support.hpp"

namespace kestrin::ui::ipc_test {
namespace {

using nlohmann::json;

// Adds nothing to IpcTest; the tests below use its state, app and helpers (invoke_handler, start,
// call, call_text, ok, error, open_db) as they stand.
class DispatchTest : public IpcTest {};

TEST_F(DispatchTest, NamesOutsideTheTableAreNotHandled) {
    // Matching is exact and case-sensitive: a changed case, a space or newline at either end, a
    // dash for the underscore, a bare prefix, a suffixed digit and the empty name each miss the
    // table.
    for (const std::string name : {"List_jobs", "LIST_JOBS", "list_jobs ", " list_jobs", "list-jobs", "",
                                   "list", "list_jobs\n", "Command", "get_transfer_stats2"}) {
        bool replied = false;
        // A false return means the name was not handled, and the reply callback must then stay
        // uncalled, which the flag checks after the call.
        EXPECT_FALSE(invoke_handler(name, "{}", state, app, [&](bool, std::string) { replied = true; }))
            << '"' << name << '"';
        EXPECT_FALSE(replied);
    }
}

TEST_F(DispatchTest, EveryOneOfTheTwentyNamesIsHandled) {
    // Each answers once; the arguments are left out, so the ones that take some are refused.
    const std::vector<std::string> names = {"list_transfers",
                                            "create_transfer",
                                            "get_transfer",
                                            "cancel_transfer",
                                            "pause_transfer",
                                            "resume_transfer",
                                            "get_transfer_stats",
                                            "list_jobs",
                                            "create_job",
                                            "delete_job",
                                            "toggle_job",
                                            "run_job_now",
                                            "get_job_history",
                                            "get_setting",
                                            "set_setting",
                                            "get_telemetry_status",
                                            "set_telemetry_enabled",
                                            "get_dashboard_status",
                                            "set_dashboard_config",
                                            "register_with_dashboard"};
    // Every call is started before any is waited on, so each name is answered while the others may
    // still be running.
    std::vector<std::pair<std::string, std::shared_ptr<PendingCall>>> calls;
    for (const auto& name : names) {
        // Registration reaches for a dashboard; its tests run against the fake one.
        if (name == "register_with_dashboard") continue;
        auto pending = start(name, "{}");
        // A null pending call fails the test for that name alone, with the name in the message.
        ASSERT_NE(pending, nullptr) << name;
        calls.emplace_back(name, pending);
    }
    for (auto& [name, pending] : calls) {
        // An empty optional means no answer came for this name; a refusal still counts as an
        // answer.
        auto answer = pending->wait();
        ASSERT_TRUE(answer.has_value()) << name;
        // Exactly one reply per call, whether it was a result or an argument error.
        EXPECT_EQ(pending->replies(), 1) << name;
    }
}

// One refused call: the command name, its argument text sent as it is, and the whole error text
// expected back.
struct ArgCase {
    const char* command;
    const char* args;
    const char* expected_error;
};

// Each error has the form "invalid args `<key>` for command `<command>`: <reason>", where key is
// the argument's own name (`req`, not `request`) and keys match case-sensitively, so {"ID":"x"}
// still misses `id`.
TEST_F(DispatchTest, ArgumentsThatCannotBeReadRejectTheCall) {
    const std::vector<ArgCase> cases = {
        {"get_transfer", "{}",
         "invalid args `id` for command `get_transfer`: command get_transfer missing required key id"},
        {"get_transfer", R"({"id":5})",
         "invalid args `id` for command `get_transfer`: invalid type: integer `5`, expected a string"},
        {"get_transfer", R"({"id":null})",
         "invalid args `id` for command `get_transfer`: invalid type: null, expected a string"},
        {"cancel_transfer", R"({"ID":"x"})",
         "invalid args `id` for command `cancel_transfer`: command cancel_transfer missing required key id"},
        {"pause_transfer", R"({"id":["a"]})",
         "invalid args `id` for command `pause_transfer`: invalid type: sequence, expected a string"},
        {"resume_transfer", R"({"id":{}})",
         "invalid args `id` for command `resume_transfer`: invalid type: map, expected a string"},
        {"delete_job", R"({"id":true})",
         "invalid args `id` for command `delete_job`: invalid type: boolean `true`, expected a string"},
        {"toggle_job", R"({"id":"j"})",
         "invalid args `enabled` for command `toggle_job`: command toggle_job missing required key enabled"},
        {"toggle_job", R"({"id":"j","enabled":"true"})",
         "invalid args `enabled` for command `toggle_job`: invalid type: string \"true\", expected a "
         "boolean"},
        {"toggle_job", R"({"id":"j","enabled":1})",
         "invalid args `enabled` for command `toggle_job`: invalid type: integer `1`, expected a boolean"},
        {"toggle_job", R"({"enabled":true})",
         "invalid args `id` for command `toggle_job`: command toggle_job missing required key id"},
        {"run_job_now", R"({"id":1.5})",
         "invalid args `id` for command `run_job_now`: invalid type: floating point `1.5`, expected a "
         "string"},
        {"get_job_history", R"({})",
         "invalid args `id` for command `get_job_history`: command get_job_history missing required key id"},
        // The keys of create_job are read in the table's order; the first bad one is named.
        {"create_job", R"({"schedule":"* * * * * *","source":"/a","destination":"/b","protocol":"local"})",
         "invalid args `name` for command `create_job`: command create_job missing required key name"},
        {"create_job", R"({"name":"n","schedule":7,"destination":"/b","protocol":"local"})",
         "invalid args `schedule` for command `create_job`: invalid type: integer `7`, expected a string"},
        {"create_job", R"({"name":"n","schedule":"s","source":"/a","destination":"/b"})",
         "invalid args `protocol` for command `create_job`: command create_job missing required key "
         "protocol"},
        {"create_transfer", R"({"request":{"source":"/a","destination":"/b","protocol":"local"}})",
         "invalid args `req` for command `create_transfer`: command create_transfer missing required key "
         "req"},
        {"create_transfer", R"({"req":{"destination":"/b","protocol":"local"}})",
         "invalid args `req` for command `create_transfer`: missing field `source`"},
        {"create_transfer",
         R"({"req":{"source":"/a","destination":"/b","protocol":"local","compress":null}})",
         "invalid args `req` for command `create_transfer`: invalid type: null, expected a boolean"},
        {"create_transfer", R"({"req":"text"})",
         "invalid args `req` for command `create_transfer`: invalid type: string \"text\", expected struct "
         "CreateTransferRequest"},
        {"get_setting", R"({"key":null})",
         "invalid args `key` for command `get_setting`: invalid type: null, expected a string"},
        {"set_setting", R"({"key":"k"})",
         "invalid args `value` for command `set_setting`: command set_setting missing required key value"},
        {"set_setting", R"({"key":"k","value":1})",
         "invalid args `value` for command `set_setting`: invalid type: integer `1`, expected a string"},
        {"set_telemetry_enabled", R"({"endpoint":"https://x"})",
         "invalid args `enabled` for command `set_telemetry_enabled`: command set_telemetry_enabled missing "
         "required key enabled"},
        {"set_telemetry_enabled", R"({"enabled":true,"endpoint":3})",
         "invalid args `endpoint` for command `set_telemetry_enabled`: invalid type: integer `3`, expected a "
         "string"},
        {"set_dashboard_config", R"({"url":false})",
         "invalid args `url` for command `set_dashboard_config`: invalid type: boolean `false`, expected a "
         "string"},
        {"set_dashboard_config", R"({"apiKey":[]})",
         "invalid args `apiKey` for command `set_dashboard_config`: invalid type: sequence, expected a "
         "string"},
        {"set_dashboard_config", R"({"enabled":"yes"})",
         "invalid args `enabled` for command `set_dashboard_config`: invalid type: string \"yes\", expected "
         "a boolean"},
    };
    // call_text passes the raw text to the dispatch unparsed; error() builds the failed answer to
    // compare against.
    for (const auto& c : cases) {
        EXPECT_EQ(call_text(c.command, c.args), error(c.expected_error)) << c.command << ' ' << c.args;
    }
    // None of the refused calls reached a command body: nothing was stored or queued.
    auto conn = open_db();
    // Each store is checked empty after all the cases, so a single case that slipped through to
    // its command body would show here.
    EXPECT_TRUE(testing::sql_column(conn.get(), "SELECT id FROM transfers").empty());
    EXPECT_TRUE(testing::sql_column(conn.get(), "SELECT id FROM jobs").empty());
    EXPECT_TRUE(testing::sql_column(conn.get(), "SELECT key FROM settings").empty());
    // The in-memory queue is checked too, since a refused create_transfer could otherwise have
    // queued without storing.
    EXPECT_EQ(state->queue.transfer_stats().total, 0U);
}

TEST_F(DispatchTest, ArgumentTextThatIsNoJsonRejectsAtTheFirstKey) {
    // The text ends right after the colon, so it is no JSON at all.
    const Answer answer = call_text("get_transfer", "{\"id\":");
    EXPECT_FALSE(answer.ok);
    // Only the prefix is pinned; the parser's own wording after it may vary.
    EXPECT_TRUE(answer.text.starts_with("invalid args `id` for command `get_transfer`: ")) << answer.text;
    // A command without arguments reads nothing, so the text plays no part.
    EXPECT_EQ(call_text("get_transfer_stats", "{\"id\":").ok, true);
}

// The guard is a nesting limit checked while the text is read, before any JSON value is built.
TEST_F(DispatchTest, ArgumentsNestedPastTheDepthGuardAreRefusedUnparsed) {
    // Far deeper than the JSON library can build, copy or compare without exhausting a stack.
    const std::string deep = R"({"key":)" + std::string(48'000, '[') + std::string(48'000, ']') + "}";
    // `{"key":` takes bytes 0 to 6, so counting from zero byte 134 holds the 128th bracket, the
    // 129th level once the outer object counts as one.
    EXPECT_EQ(
        call_text("get_setting", deep),
        error("invalid args `key` for command `get_setting`: nesting deeper than 128 levels at byte 134"));
    // The object plus 127 brackets is exactly 128 levels, so it parses and fails only on type: a
    // sequence where a string is expected.
    EXPECT_EQ(
        call_text("get_setting", R"({"key":)" + std::string(127, '[') + std::string(127, ']') + "}"),
        error("invalid args `key` for command `get_setting`: invalid type: sequence, expected a string"));
}

// Each escaped key is written through set_setting and read back through get_setting under its
// decoded UTF-8 form.
TEST_F(DispatchTest, EscapedLoneSurrogatesAreReadAsTheReplacementCharacter) {
    struct Case {
        std::string label;
        std::string key_json;  // the key as the page's JSON.stringify escapes it
        std::string key_read;  // the key the command stores
    };
    // Two lone highs give two replacement characters; a valid pair gives the single four-byte
    // UTF-8 code point; with the backslash escaped the six characters stay as plain text.
    const std::vector<Case> cases = {
        {"lone high", R"("a\ud800b")",
         "a\xEF\xBF\xBD"
         "b"},
        {"lone low", R"("\udc00")", "\xEF\xBF\xBD"},
        {"high at the end", R"("z\uDBFF")", "z\xEF\xBF\xBD"},
        {"two highs", R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a pair stays", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"an escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
    };
    // Each case stores its own value (v0, v1, ...), so a read that found another case's key would
    // show the wrong value.
    int n = 0;
    for (const auto& c : cases) {
        std::string value = "v";
        value += std::to_string(n++);
        // The key JSON is spliced in raw, so its escapes reach the parser exactly as the page
        // sends them; set_setting answers null.
        EXPECT_EQ(call_text("set_setting", R"({"key":)" + c.key_json + R"(,"value":")" + value + R"("})"),
                  ok("null"))
            << c.label;
        // call builds the arguments from a json object, so key_read goes out as UTF-8;
        // json(value).dump() is the quoted string, e.g. "v0".
        EXPECT_EQ(call("get_setting", {{"key", c.key_read}}), ok(json(value).dump())) << c.label;
    }
}

// Keys a command does not read are ignored, whatever their type.
TEST_F(DispatchTest, ExtraKeysAreIgnored) {
    const auto created = call("create_job", {{"name", "n"},
                                             {"schedule", "* * * * * *"},
                                             {"source", "/a"},
                                             {"destination", "/b"},
                                             {"protocol", "local"},
                                             {"color", "red"}});
    ASSERT_TRUE(created.ok) << created.text;
    // create_job answers with the new id as a JSON string.
    const std::string id = json::parse(created.text).get<std::string>();
    // delete_job reads only `id`, so the extra boolean and the integer under `name` go unchecked.
    EXPECT_EQ(call("delete_job", {{"id", id}, {"force", true}, {"name", 3}}), ok("null"));
    // Also shows the one job just made is gone.
    EXPECT_EQ(call("list_jobs", {{"unused", nullptr}}), ok("[]"));
}

TEST_F(DispatchTest, OptionalArgumentsTreatNullAndAbsenceAlike) {
    // An empty object and all-null values are both accepted, with null answered.
    EXPECT_EQ(call("set_dashboard_config", json::object()), ok("null"));
    EXPECT_EQ(call("set_dashboard_config", {{"url", nullptr}, {"apiKey", nullptr}, {"enabled", nullptr}}),
              ok("null"));
    auto conn = open_db();
    // Neither call stored a single setting: a null is treated as absent, not as a value to write.
    EXPECT_TRUE(testing::sql_column(conn.get(), "SELECT key FROM settings").empty());
    // Here `enabled` is present and `endpoint` null, so only the flag is written, as the single
    // settings key shows.
    EXPECT_EQ(call("set_telemetry_enabled", {{"enabled", false}, {"endpoint", nullptr}}), ok("null"));
    EXPECT_EQ(testing::sql_column(conn.get(), "SELECT key FROM settings"),
              std::vector<std::string>{"telemetry_enabled"});
}

// A registration waiting on the dashboard's reply leaves the dispatch free for every other
// command.
TEST_F(DispatchTest, ARegistrationInProgressHoldsBackNoOtherCall) {
    testing::FakeDashboard dash;
    // The answer waits for the test, however long the other calls take on a busy machine.
    dash.script(
        "POST", "/api/agents/register",
        {testing::FakeDashboard::default_reply("POST", "/api/agents/register").held_until_released()});
    ASSERT_EQ(
        call("set_dashboard_config", {{"url", dash.url()}, {"apiKey", "customer-key"}, {"enabled", true}}),
        ok("null"));
    // Started, not called: the answer is collected only after the dashboard is released.
    auto registration = start("register_with_dashboard");
    ASSERT_NE(registration, nullptr);
    // Once the fake has seen the request, the registration is surely in flight during the calls
    // below.
    ASSERT_TRUE(dash.wait_for_requests(1));

    EXPECT_TRUE(call("get_transfer_stats").ok);
    EXPECT_EQ(call("list_jobs"), ok("[]"));
    EXPECT_TRUE(call("get_dashboard_status").ok);
    // Checked after the three calls, so they were all answered while the registration was still
    // open.
    EXPECT_FALSE(registration->answered()) << "the dashboard has not answered yet";

    // Releasing the held reply lets the registration finish; its answer carries the fake's default
    // agent id.
    dash.release_held();
    const auto answer = registration->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, ok(R"({"agent_id":"agent-1","success":true})"));
    // The status reads as registered only after the reply has arrived.
    EXPECT_EQ(json::parse(call("get_dashboard_status").text)["is_registered"], true);
}

TEST_F(DispatchTest, TheDispatchReturnsBeforeTheCommandRuns) {
    // A reply that blocks until the dispatch has returned proves the command ran elsewhere.
    std::mutex mutex;
    std::condition_variable cv;
    bool returned = false;
    // Shared and captured by value, so the callback can still settle it from another thread after
    // the handler returns.
    auto pending = std::make_shared<PendingCall>();
    ASSERT_TRUE(
        invoke_handler("get_transfer_stats", "{}", state, app, [&, pending](bool ok, std::string text) {
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return returned; });
            }
            // Settled once the lock is let go: the test, and its mutex, may end at once.
            pending->settle(ok, std::move(text));
        }));
    {
        // Set under the same mutex the callback waits on, so the change cannot slip between its
        // check and its wait.
        std::lock_guard lock(mutex);
        returned = true;
    }
    cv.notify_all();
    const auto answer = pending->wait();
    ASSERT_TRUE(answer.has_value());
    // With nothing queued every count is zero; the keys come in this fixed order.
    EXPECT_EQ(
        *answer,
        ok(R"({"total":0,"queued":0,"running":0,"paused":0,"completed":0,"failed":0,"dead_letter":0})"));
}

// A call the runner no longer takes (the program is ending) is answered rather than left open.
TEST_F(DispatchTest, ACallTheStoppedRunnerRefusesIsAnsweredThatItWasNotStarted) {
    // Shutting the runner down first makes every call below reach a runner that no longer takes
    // work.
    state->commands->shut_down();
    // Calls with and without arguments, each of them with arguments that parse, so the refusal
    // comes from the runner and not from reading.
    const std::pair<const char*, json> calls[] = {
        {"get_setting", {{"key", "default_protocol"}}},
        {"list_transfers", json::object()},
        {"list_jobs", json::object()},
        {"run_job_now", {{"id", "j1"}}},
    };
    for (const auto& [name, args] : calls) {
        auto pending = start(name, args.dump());
        ASSERT_NE(pending, nullptr) << name;
        // The refusal arrives as an ordinary error answer with the shared not-started text.
        EXPECT_EQ(pending->wait(), error(std::string(kNotStartedText))) << name;
        // Answered exactly once, so the call is neither left open nor answered a second time.
        EXPECT_EQ(pending->replies(), 1) << name;
    }
}

}  // namespace
}  // namespace kestrin::ui::ipc_test
