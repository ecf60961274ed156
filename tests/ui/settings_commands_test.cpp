// The settings and telemetry commands against a real agent.db in a sandbox.
#include "ui/settings_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "settings_support.hpp"

namespace kestrin::ui::settings_test {
namespace {

using kestrin::testing::LogCapture;
using kestrin::testing::SandboxTest;

class SettingsCommandsTest : public SandboxTest {
  protected:
    RecordingApp app{sandbox.path("data"), sandbox.path("config"), "https://dash.example.com"};
    // rows() opens a fresh connection on each call. A trigger made by refuse_writes_of is stored
    // in agent.db's schema, so it still holds for the commands' own connection and for later
    // rows() calls.
    SettingsRows rows() { return SettingsRows(app.db_path()); }
};

// get_setting answers in two layers: the outer value says the read succeeded, and the inner
// optional says whether a row exists. A key that was never set is a success holding nothing.
TEST_F(SettingsCommandsTest, KeyNeverWrittenReadsAsNothing) {
    auto value = get_setting(app, "never_written");
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_FALSE(value->has_value());
}

// INSERT OR REPLACE on the key means the second write overwrites the first row rather than adding
// a second one, so the count for "theme" stays 1.
TEST_F(SettingsCommandsTest, SecondWriteReplacesTheFirst) {
    ASSERT_TRUE(set_setting(app, "theme", "dark"));
    ASSERT_TRUE(set_setting(app, "theme", "light"));
    EXPECT_EQ(get_setting(app, "theme").value(), "light");
    const auto all = rows().all();
    EXPECT_EQ(all.count("theme"), 1u);
    EXPECT_EQ(all.at("theme"), "light");
}

// An empty value is a row that is present, so the inner optional holds "" instead of being empty.
TEST_F(SettingsCommandsTest, EmptyValueIsStoredAsEmptyText) {
    ASSERT_TRUE(set_setting(app, "note", ""));
    auto value = get_setting(app, "note");
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->has_value());
    EXPECT_EQ(**value, "");
}

// Each key is written and read back in turn. The final count equal to cases.size() shows that the
// quote in the second key broke no statement and that no two keys landed on one row.
TEST_F(SettingsCommandsTest, AnyKeyIsReadAndWrittenAsItStands) {
    // Keys of other features, and texts that would matter if they ever reached SQL unbound.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dashboard_api_key", "secret-1"},
        {"x'); DROP TABLE settings; --", "v"},
        {"ключ", "значение ✓"},
    };
    for (const auto& [key, value] : cases) {
        ASSERT_TRUE(set_setting(app, key, value)) << key;
        EXPECT_EQ(get_setting(app, key).value(), value) << key;
    }
    EXPECT_EQ(rows().all().size(), cases.size());
}

// The trigger's RAISE(ABORT) message comes back unchanged as the error. The read afterwards shows
// that the aborted insert left no row.
TEST_F(SettingsCommandsTest, FailedWriteAnswersTheDatabaseMessage) {
    rows().refuse_writes_of("locked_key", "settings are read-only");
    auto w = set_setting(app, "locked_key", "v");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "settings are read-only");
    EXPECT_FALSE(get_setting(app, "locked_key").value().has_value());
}

// Only "1" and "true" in any letter case turn telemetry on; "yes", " 1", "0" and "" read as off.
// An endpoint row, even an empty one, replaces the built-in endpoint, which is used only when no
// row exists.
TEST_F(SettingsCommandsTest, TelemetryStatusFollowsTheStoredRows) {
    struct Case {
        std::optional<std::string> enabled_row;
        std::optional<std::string> endpoint_row;
        TelemetryStatus expected;
    };
    const std::string builtin(builtin_telemetry_endpoint());
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {false, builtin}},
        {"1", std::nullopt, {true, builtin}},
        {"True", std::nullopt, {true, builtin}},
        {"TRUE", "https://t.example.org/in", {true, "https://t.example.org/in"}},
        {"true", "", {true, ""}},
        {"yes", std::nullopt, {false, builtin}},
        {"0", std::nullopt, {false, builtin}},
        {" 1", std::nullopt, {false, builtin}},
        {"", std::nullopt, {false, builtin}},
    };
    for (const auto& c : cases) {
        auto r = rows();
        // Clearing before each case keeps the rows of the previous case from leaking into this
        // one.
        r.clear();
        if (c.enabled_row) r.put("telemetry_enabled", *c.enabled_row);
        if (c.endpoint_row) r.put("telemetry_endpoint", *c.endpoint_row);
        auto status = get_telemetry_status(app);
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(*status, c.expected) << c.enabled_row.value_or("(no row)");
    }
}

TEST_F(SettingsCommandsTest, BuiltInEndpointIsHttpsWithTheReportsPath) {
    const std::string builtin(builtin_telemetry_endpoint());
    EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
    EXPECT_TRUE(builtin.ends_with("/api/v1/reports")) << builtin;
}

// With no endpoint given (the first case), the stored "old" endpoint stays in place and the log
// shows None. A given endpoint is logged as Some("...") with inner quotes escaped, and the
// password in user:pw is masked as ***.
TEST_F(SettingsCommandsTest, SetTelemetryWritesTheFlagThenTheGivenEndpoint) {
    struct Case {
        bool enabled;
        std::optional<std::string> endpoint;
        std::string flag_row;
        std::string endpoint_row;  // after the call; "old" was stored before it
        std::string log_line;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, "0", "https://old.example.org", "Telemetry disabled with endpoint: None"},
        {true, "https://t.example.org/r", "1", "https://t.example.org/r",
         R"(Telemetry enabled with endpoint: Some("https://t.example.org/r"))"},
        {true, "", "1", "", R"(Telemetry enabled with endpoint: Some(""))"},
        {false, "https://t.example.org/\"q\"", "0", "https://t.example.org/\"q\"",
         R"(Telemetry disabled with endpoint: Some("https://t.example.org/\"q\""))"},
        // A password in the URL is stored as given but never written to the log.
        {true, "https://user:pw@t.example.org/r", "1", "https://user:pw@t.example.org/r",
         R"(Telemetry enabled with endpoint: Some("https://***@t.example.org/r"))"},
    };
    for (const auto& c : cases) {
        rows().put("telemetry_endpoint", "https://old.example.org");
        LogCapture logs;
        ASSERT_TRUE(set_telemetry_enabled(app, c.enabled, c.endpoint));
        const auto all = rows().all();
        EXPECT_EQ(all.at("telemetry_enabled"), c.flag_row);
        EXPECT_EQ(all.at("telemetry_endpoint"), c.endpoint_row);
        // Exactly one INFO line on the commands target is expected per call.
        EXPECT_EQ(logs.messages(kCommands, "INFO"), std::vector<std::string>{c.log_line});
        auto status = get_telemetry_status(app).value();
        EXPECT_EQ(status.enabled, c.enabled);
        EXPECT_EQ(status.endpoint, c.endpoint_row);
    }
}

// The flag is written before the endpoint, so refusing the endpoint leaves "1" stored and no
// endpoint row. Nothing is logged, because the log line comes only after both writes succeed.
TEST_F(SettingsCommandsTest, FailedEndpointWriteKeepsTheFlagAndLogsNothing) {
    rows().refuse_writes_of("telemetry_endpoint", "endpoint refused");
    LogCapture logs;
    auto w = set_telemetry_enabled(app, true, std::string("https://t.example.org"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "endpoint refused");
    EXPECT_EQ(rows().get("telemetry_enabled"), "1");
    EXPECT_EQ(rows().get("telemetry_endpoint"), std::nullopt);
    EXPECT_TRUE(logs.messages(kCommands).empty());
}

// A refused flag write stops the call before the endpoint is touched, so the table stays empty.
TEST_F(SettingsCommandsTest, FailedFlagWriteStopsBeforeTheEndpoint) {
    rows().refuse_writes_of("telemetry_enabled", "flag refused");
    auto w = set_telemetry_enabled(app, true, std::string("https://t.example.org"));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "flag refused");
    EXPECT_TRUE(rows().all().empty());
}

// set_setting is included here as well: it writes a row yet logs nothing on the commands target,
// unlike set_telemetry_enabled.
TEST_F(SettingsCommandsTest, ReadersLogNothing) {
    LogCapture logs;
    ASSERT_TRUE(set_setting(app, "k", "v"));
    ASSERT_TRUE(get_setting(app, "k"));
    ASSERT_TRUE(get_telemetry_status(app));
    EXPECT_TRUE(logs.messages(kCommands).empty());
}

// A plain file named "blocker" sits where a folder must be created, so creating blocker/data
// fails. Every command reports an error beginning with the prefix.
TEST_F(SettingsCommandsTest, DatabaseThatCannotBeOpenedFailsEveryCommand) {
    sandbox.write_file("blocker", "a file where the data folder's parent should be");
    RecordingApp blocked(sandbox.path("blocker/data"), sandbox.path("config"), "https://dash.example.com");
    const std::string prefix = "Failed to create database directory: ";
    std::vector<std::string> errors = {
        get_setting(blocked, "k").error(),
        set_setting(blocked, "k", "v").error(),
        get_telemetry_status(blocked).error(),
        set_telemetry_enabled(blocked, true, std::nullopt).error(),
    };
    for (const auto& e : errors) EXPECT_TRUE(e.starts_with(prefix)) << e;
    // Only the first error is checked for some detail after the prefix.
    EXPECT_GT(errors[0].size(), prefix.size());
}

// A data folder that is not named at all yields this fixed text from the command.
TEST_F(SettingsCommandsTest, UnnamedDataFolderFailsWithTheFolderText) {
    RecordingApp unnamed(std::nullopt, sandbox.path("config"), "https://dash.example.com");
    EXPECT_EQ(get_setting(unnamed, "k").error(), "Failed to get app local data directory");
}

}  // namespace
}  // namespace kestrin::ui::settings_test
