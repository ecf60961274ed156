// The settings, telemetry and dashboard commands called through the dispatch as the shell calls
// them: JSON text in, JSON text or error text out.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/sandbox.hpp"
#include "settings_support.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui::settings_test {
namespace {

using kestrin::testing::FakeDashboard;

// Pairs the success flag with the text handed to the reply callback; the defaulted == compares
// both, so one EXPECT_EQ checks the side and the text, and << prefixes "ok" or "error" so a
// failure message shows which side came back.
struct Answer {
    bool ok = false;
    std::string text;
    friend bool operator==(const Answer&, const Answer&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Answer& r) {
        return os << (r.ok ? "ok " : "error ") << r.text;
    }
};

class IpcSettingsTest : public kestrin::testing::SandboxTest {
  protected:
    FakeDashboard dash;
    // Declared after dash, so dash.url() already exists when the member initialiser runs; the data
    // and config folders sit in the sandbox of the base fixture.
    std::shared_ptr<RecordingApp> app =
        std::make_shared<RecordingApp>(sandbox.path("data"), sandbox.path("config"), dash.url());
    std::shared_ptr<AppState> state = std::make_shared<AppState>();

    // The reply may come on another thread, so the promise is shared and the callback owns a copy
    // that outlives the call. An unhandled name, or no reply within testing::kFailAfter, adds a
    // failure and returns the default {false, ""}, so a silent command fails the test instead of
    // hanging it.
    Answer call(std::string_view command, std::string args = "{}") {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future();
        const bool handled =
            invoke_handler(command, std::move(args), state, app, [promise](bool ok, std::string text) {
                promise->set_value({ok, std::move(text)});
            });
        if (!handled || answer.wait_for(testing::kFailAfter) != std::future_status::ready) {
            ADD_FAILURE() << "no answer from " << command;
            return {};
        }
        return answer.get();
    }
};

// The cases run in order on one state, so each one sees the writes before it: theme reads null, is
// set to "" with an extra key, then reads "". The text "True" turns telemetry on.
// set_telemetry_enabled with endpoint "" replaces the built-in endpoint. Registering with apiKey
// "cust" stores the agent's key "agent-key-1" in dashboard_api_key, and once disabled, registering
// is refused.
TEST_F(IpcSettingsTest, CommandsAnswerInTheirJsonShapes) {
    struct Case {
        std::string command, args;
        Answer expected;
    };
    // The built-in endpoint fragment, spliced into the expected telemetry status until an endpoint
    // is set.
    const std::string builtin = R"("endpoint":"https://telemetry.example.com/api/v1/reports")";
    const std::vector<Case> cases = {
        {"get_setting", R"({"key":"theme"})", {true, "null"}},
        {"set_setting", R"({"key":"theme","value":"","extra":1})", {true, "null"}},
        {"get_setting", R"({"key":"theme"})", {true, R"("")"}},
        {"get_telemetry_status", "{}", {true, R"({"enabled":false,)" + builtin + "}"}},
        {"set_setting", R"({"key":"telemetry_enabled","value":"True"})", {true, "null"}},
        {"get_telemetry_status", "{}", {true, R"({"enabled":true,)" + builtin + "}"}},
        {"set_telemetry_enabled", R"({"enabled":false,"endpoint":""})", {true, "null"}},
        {"get_telemetry_status", "{}", {true, R"({"enabled":false,"endpoint":""})"}},
        {"get_dashboard_status",
         "{}",
         {true,
          R"({"url":"http://localhost:3001","has_api_key":false,"enabled":false,"is_registered":false})"}},
        {"set_dashboard_config", R"({"apiKey":"cust","enabled":true})", {true, "null"}},
        {"get_dashboard_status",
         "{}",
         {true, R"({"url":"http://localhost:3001","has_api_key":true,"enabled":true,"is_registered":true})"}},
        {"register_with_dashboard", "{}", {true, R"({"agent_id":"agent-1","success":true})"}},
        {"get_setting", R"({"key":"dashboard_api_key"})", {true, R"("agent-key-1")"}},
        {"set_dashboard_config", R"({"enabled":false})", {true, "null"}},
        {"register_with_dashboard", "{}", {false, "Dashboard connection is not enabled"}},
    };
    // The streamed command and arguments name the case that failed.
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args;
    // Only the first register_with_dashboard reached the fake dashboard; the second was refused
    // before sending, and the one request carried the apiKey as customerIdentifier.
    ASSERT_EQ(dash.request_count(), 1u);
    EXPECT_EQ(dash.requests()[0].json().at("customerIdentifier"), "cust");
}

// A plain file named blocker occupies the path, so the data folder under it cannot be created.
// Each command then answers with the directory error as its text.
TEST_F(IpcSettingsTest, UnopenableDatabaseIsTheCommandsErrorText) {
    sandbox.write_file("blocker", "x");
    // Only app is replaced; state stays the one the fixture built.
    app = std::make_shared<RecordingApp>(sandbox.path("blocker/data"), sandbox.path("config"), dash.url());
    for (const std::string command : {"get_setting", "get_telemetry_status", "get_dashboard_status"}) {
        const auto reply = call(command, R"({"key":"k"})");
        EXPECT_FALSE(reply.ok) << command;
        EXPECT_TRUE(reply.text.starts_with("Failed to create database directory: ")) << reply.text;
    }
}

}  // namespace
}  // namespace kestrin::ui::settings_test
