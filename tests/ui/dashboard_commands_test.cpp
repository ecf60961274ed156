// The dashboard commands against a real agent.db and the fake dashboard on loopback.
#include "ui/dashboard_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "settings_support.hpp"

namespace kestrin::ui::settings_test {
namespace {

using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using kestrin::testing::SandboxTest;

// Each test gets a sandbox, a fake dashboard on loopback and a RecordingApp whose data and config
// directories live in the sandbox.
class DashboardCommandsTest : public SandboxTest {
  protected:
    FakeDashboard dash;
    // The built-in URL points at the fake dashboard, so "no URL anywhere" is observable.
    RecordingApp app{sandbox.path("data"), sandbox.path("config"), dash.url()};
    // Builds a SettingsRows over the app's database path on every call, letting tests seed, clear
    // and inspect rows directly.
    SettingsRows rows() { return SettingsRows(app.db_path()); }
    // Registration options come from quick_options with the shared waits vector. The third
    // argument is left empty.
    std::expected<RegistrationResult, std::string> register_now() {
        return register_with_dashboard(app, quick_options(waits), {});
    }
    // This is a shared_ptr so the options built in each register_now call and the fixture refer to
    // the same vector.
    std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
};

TEST_F(DashboardCommandsTest, EmptyTableReportsTheLocalDefault) {
    auto status = get_dashboard_status(app);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, (DashboardStatus{"http://localhost:3001", false, false, false}));
}

TEST_F(DashboardCommandsTest, StatusFollowsTheStoredRows) {
    struct Case {
        std::map<std::string, std::string> stored;
        DashboardStatus expected;
    };
    // An empty stored URL is reported as empty, not replaced by the default. has_api_key needs a
    // non-empty key. "1", "TRUE" and "True" count as enabled, while "yes" and "0" do not. The
    // third flag is true only when a key is present and the connection is enabled.
    const std::vector<Case> cases = {
        {{{"dashboard_url", "https://d.example.org"}}, {"https://d.example.org", false, false, false}},
        {{{"dashboard_url", ""}}, {"", false, false, false}},
        {{{"dashboard_api_key", "k"}}, {"http://localhost:3001", true, false, false}},
        {{{"dashboard_api_key", ""}, {"dashboard_enabled", "1"}},
         {"http://localhost:3001", false, true, false}},
        {{{"dashboard_api_key", "k"}, {"dashboard_enabled", "1"}},
         {"http://localhost:3001", true, true, true}},
        {{{"dashboard_api_key", "k"}, {"dashboard_enabled", "TRUE"}},
         {"http://localhost:3001", true, true, true}},
        {{{"dashboard_api_key", "k"}, {"dashboard_enabled", "True"}},
         {"http://localhost:3001", true, true, true}},
        {{{"dashboard_api_key", "k"}, {"dashboard_enabled", "yes"}},
         {"http://localhost:3001", true, false, false}},
        {{{"dashboard_api_key", "k"}, {"dashboard_enabled", "0"}},
         {"http://localhost:3001", true, false, false}},
    };
    for (const auto& c : cases) {
        auto r = rows();
        // Clearing first keeps rows from the previous case out of this one.
        r.clear();
        for (const auto& [k, v] : c.stored) r.put(k, v);
        EXPECT_EQ(get_dashboard_status(app).value(), c.expected) << ::testing::PrintToString(c.stored);
    }
}

TEST_F(DashboardCommandsTest, ConfigWritesOnlyTheGivenValues) {
    struct Case {
        std::optional<std::string> url, api_key;
        std::optional<bool> enabled;
        std::map<std::string, std::string> stored;
        DashboardStatus status;
    };
    // A nullopt argument writes no row and an empty string writes an empty row. true and false are
    // stored as "1" and "0". Every call, even one with nothing to write, logs exactly one INFO
    // line.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, {}, {"http://localhost:3001", false, false, false}},
        {std::nullopt,
         std::nullopt,
         true,
         {{"dashboard_enabled", "1"}},
         {"http://localhost:3001", false, true, false}},
        {std::nullopt,
         "",
         std::nullopt,
         {{"dashboard_api_key", ""}},
         {"http://localhost:3001", false, false, false}},
        {"https://d.example.org",
         "cust-1",
         false,
         {{"dashboard_url", "https://d.example.org"},
          {"dashboard_api_key", "cust-1"},
          {"dashboard_enabled", "0"}},
         {"https://d.example.org", true, false, false}},
        {"",
         "cust-1",
         true,
         {{"dashboard_url", ""}, {"dashboard_api_key", "cust-1"}, {"dashboard_enabled", "1"}},
         {"", true, true, true}},
    };
    for (const auto& c : cases) {
        rows().clear();
        LogCapture logs;
        ASSERT_TRUE(set_dashboard_config(app, c.url, c.api_key, c.enabled));
        EXPECT_EQ(rows().all(), c.stored);
        EXPECT_EQ(logs.messages(kCommands, "INFO"),
                  std::vector<std::string>{"Dashboard configuration updated"});
        EXPECT_EQ(get_dashboard_status(app).value(), c.status);
    }
}

TEST_F(DashboardCommandsTest, FirstFailedWriteEndsTheConfigCall) {
    // The writes go URL, then key, then enabled. Refusing the key leaves the URL row already
    // stored, skips the enabled row, and suppresses the INFO log. The refusal text comes back
    // unchanged as the error.
    rows().refuse_writes_of("dashboard_api_key", "key refused");
    LogCapture logs;
    auto w = set_dashboard_config(app, std::string("https://d.example.org"), std::string("k"), true);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "key refused");
    EXPECT_EQ(rows().all(), (std::map<std::string, std::string>{{"dashboard_url", "https://d.example.org"}}));
    EXPECT_TRUE(logs.messages(kCommands).empty());
}

// A stored "0" stops registration before any request, and the refusal is returned without an ERROR
// log.
TEST_F(DashboardCommandsTest, DisabledConnectionSendsNothing) {
    rows().put("dashboard_enabled", "0");
    LogCapture logs;
    auto r = register_now();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Dashboard connection is not enabled");
    EXPECT_EQ(dash.request_count(), 0u);
    EXPECT_TRUE(logs.messages(kCommands, "ERROR").empty());
}

// The stored key is sent as customerIdentifier and then overwritten with the key from the
// response. config.toml keeps its old agent_id, and no log line contains either key.
TEST_F(DashboardCommandsTest, RegistrationStoresTheReceivedKey) {
    rows().put("dashboard_api_key", "customer-7");
    sandbox.write_file("config/kestrin-agent/config.toml", "agent_id = \"old\"\n");
    LogCapture logs;
    auto r = register_now();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (RegistrationResult{"agent-1", true}));

    ASSERT_EQ(dash.request_count(), 1u);
    const auto request = dash.requests()[0];
    EXPECT_EQ(request.target, "/api/agents/register");
    EXPECT_EQ(request.json().at("customerIdentifier"), "customer-7");
    EXPECT_EQ(rows().get("dashboard_api_key"), "agent-key-1");
    EXPECT_TRUE(get_dashboard_status(app).value().has_api_key);
    // The command leaves config.toml alone.
    EXPECT_EQ(kestrin::testing::read_file(app.config_path()), "agent_id = \"old\"\n");
    EXPECT_EQ(logs.messages(kCommands, "INFO"),
              std::vector<std::string>{"Agent registered with dashboard: agent_id=agent-1"});
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find("customer-7"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("agent-key-1"), std::string::npos) << line.message;
    }
}

TEST_F(DashboardCommandsTest, WithoutAnyRowsRegistersAtTheBuiltInUrl) {
    // No dashboard_enabled row counts as enabled here, while the status says disabled.
    auto r = register_now();
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(dash.request_count(), 1u);
    // With no key row, the identifier is sent as an empty string.
    EXPECT_EQ(dash.requests()[0].json().at("customerIdentifier"), "");
    const auto status = get_dashboard_status(app).value();
    EXPECT_EQ(status.url, "http://localhost:3001");
    EXPECT_FALSE(status.enabled);
    // has_api_key turns true because the received key is stored, while config.toml is still not
    // created.
    EXPECT_TRUE(status.has_api_key);
    EXPECT_FALSE(std::filesystem::exists(app.config_path()));
}

// With no rows, the URL and key come from config.toml. The request goes only to the other fake
// dashboard, and file-key is sent as the identifier.
TEST_F(DashboardCommandsTest, UrlAndKeyComeFromTheFileWithoutRows) {
    FakeDashboard other;
    sandbox.write_file("config/kestrin-agent/config.toml",
                       "dashboard_url = \"" + other.url() + "\"\napi_key = \"file-key\"\n");
    ASSERT_TRUE(register_now());
    EXPECT_EQ(dash.request_count(), 0u);
    ASSERT_EQ(other.request_count(), 1u);
    EXPECT_EQ(other.requests()[0].json().at("customerIdentifier"), "file-key");
}

TEST_F(DashboardCommandsTest, FailedRegistrationStoresNothing) {
    struct Case {
        Reply reply;
        std::string error_prefix;
        std::size_t requests;
    };
    // The cases are an HTTP 500 with a text body, a failure envelope, an envelope lacking apiKey,
    // and a connection closed without reply. Only the last is retried, reaching 3 requests, and
    // its error has a prefix followed by details. Each case logs its error once at ERROR level and
    // leaves the customer key row unchanged.
    const std::vector<Case> cases = {
        {Reply::text(500, "dashboard down"),
         "Registration failed: 500 Internal Server Error - dashboard down", 1},
        {Reply::failure("bad customer"), "Registration failed: bad customer", 1},
        {Reply::envelope({{"agent", {{"id", "a"}}}}), "Missing apiKey in response", 1},
        {Reply::close_without_reply(), "Registration failed after retries: ", 3},
    };
    for (const auto& c : cases) {
        rows().clear();
        rows().put("dashboard_api_key", "customer-7");
        dash.clear_requests();
        dash.script("POST", "/api/agents/register", {c.reply});
        LogCapture logs;
        auto r = register_now();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
        EXPECT_EQ(dash.request_count(), c.requests);
        EXPECT_EQ(rows().get("dashboard_api_key"), "customer-7");
        EXPECT_EQ(logs.messages(kCommands, "ERROR"),
                  std::vector<std::string>{"Dashboard registration failed: " + r.error()});
    }
}

// The request is sent, but storing the received key fails. The storage error is returned and no
// result is handed back.
TEST_F(DashboardCommandsTest, UnstorableKeyIsNotHandedOut) {
    rows().refuse_writes_of("dashboard_api_key", "key refused");
    auto r = register_now();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "key refused");
    EXPECT_EQ(dash.request_count(), 1u);
}

TEST_F(DashboardCommandsTest, SchemeOutsideHttpIsRefusedWithoutSending) {
    rows().put("dashboard_url", "file:///etc");
    auto r = register_now();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(dash.request_count(), 0u);
    EXPECT_EQ(rows().get("dashboard_api_key"), std::nullopt);
}

TEST_F(DashboardCommandsTest, DatabaseThatCannotBeOpenedFailsEveryCommand) {
    // A regular file named blocker makes blocker/data impossible to create. Every command then
    // fails with the directory error and nothing reaches the dashboard.
    sandbox.write_file("blocker", "x");
    RecordingApp blocked(sandbox.path("blocker/data"), sandbox.path("config"), dash.url());
    const std::vector<std::string> errors = {
        get_dashboard_status(blocked).error(),
        set_dashboard_config(blocked, std::nullopt, std::nullopt, std::nullopt).error(),
        register_with_dashboard(blocked, quick_options(), {}).error(),
    };
    for (const auto& e : errors) EXPECT_TRUE(e.starts_with("Failed to create database directory: ")) << e;
    EXPECT_EQ(dash.request_count(), 0u);
}

}  // namespace
}  // namespace kestrin::ui::settings_test
