// A registration the dashboard accepts and never answers ends at the stop of its call, both
// when it is called directly and when the page's command runs it on the commands' threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>

#include "dashboard/config.hpp"
#include "db/settings_store.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "ui/dashboard_commands.hpp"
#include "ui/dashboard_settings.hpp"
#include "ui/ipc_support.hpp"
#include "ui/task_runner.hpp"

namespace kestrin::ui::ipc_test {
namespace {

using testing::FakeDashboard;

// How long after its stop request a registration may take to end: a stop ends the wait at
// once, this only leaves room for a machine whose every core is busy.
constexpr auto kStopGrace = 2s;
const std::string kCancelled = "Registration failed after retries: Request cancelled";

class RegistrationStopTest : public IpcTest {
  protected:
    RegistrationStopTest() {
        // Accepted and read; the answer waits for a release that never comes.
        dash.script("POST", "/api/agents/register",
                    {FakeDashboard::default_reply("POST", "/api/agents/register").held_until_released()});
        EXPECT_EQ(call("set_dashboard_config",
                       {{"url", dash.url()}, {"apiKey", "customer-key"}, {"enabled", true}}),
                  ok("null"));
    }

    // The customer's key, which a registration replaces, stays; read from the file, since
    // no command runs once the commands' threads are shut down.
    void expect_nothing_stored() {
        auto conn = open_db();
        EXPECT_EQ(db::read_setting(conn.get(), kDashboardApiKeyKey), "customer-key");
        EXPECT_EQ(dash.request_count(), 1u) << "a stopped registration is not sent again";
    }

    FakeDashboard dash;
};

TEST_F(RegistrationStopTest, TheCallsStopEndsTheWaitForTheDashboard) {
    dashboard::ClientOptions patient;
    patient.request_timeout = std::chrono::hours(1);  // only the stop can end the wait
    std::stop_source stop;
    auto registered = std::async(std::launch::async,
                                 [&] { return register_with_dashboard(*app, patient, stop.get_token()); });
    ASSERT_TRUE(dash.wait_for_requests(1));
    stop.request_stop();
    ASSERT_EQ(registered.wait_for(kStopGrace), std::future_status::ready);
    const auto r = registered.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kCancelled);
    expect_nothing_stored();
}

TEST_F(RegistrationStopTest, TheProgramsEndStopsThePagesPendingRegistration) {
    auto registration = start("register_with_dashboard");
    ASSERT_NE(registration, nullptr);
    ASSERT_TRUE(dash.wait_for_requests(1));
    // The end of the program stops every command's token and joins the commands' threads.
    auto shut = std::async(std::launch::async, [this] { state->commands->shut_down(); });
    ASSERT_EQ(shut.wait_for(kStopGrace), std::future_status::ready) << "the registration held the end";
    const auto answer = registration->wait(0ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, error(kCancelled));
    expect_nothing_stored();
}

}  // namespace
}  // namespace kestrin::ui::ipc_test
