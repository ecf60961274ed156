/*
 * Tests the headless update check against fake dashboards. When an update is offered, the check
 * logs four lines naming the current version, the new version and the download. When
 * KESTRIN_UPDATE_API_URL is set, that dashboard is asked in place of the URL passed in. When the
 * variable is empty, the check logs one warning that the HTTP request failed and still returns
 * true.
 */
#include "headless/update_task.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"

using kestrin::testing::FakeDashboard;
using kestrin::testing::LogCapture;
using kestrin::testing::Reply;
using kestrin::testing::ScopedEnv;

namespace {
const std::string kRoute = "/api/updates/check";
}  // namespace

TEST(HeadlessUpdateCheck, AsksTheDashboardAndLogsTheAnswer) {
    FakeDashboard dash;
    // Unset here, so the URL passed to the check is the one asked.
    ScopedEnv env("KESTRIN_UPDATE_API_URL", std::nullopt);
    dash.script("POST", kRoute,
                {Reply::json(200, {{"available", true},
                                   {"version", "0.4.0"},
                                   {"download_url", "https://dl/x"},
                                   {"checksum", "c"}})});
    LogCapture cap;
    ASSERT_TRUE(kestrin::headless::check_for_updates_headless(dash.url() + "/"));
    // The notes line ends empty because the reply carries no notes field.
    EXPECT_EQ(cap.messages("kestrin_agent::headless"),
              (std::vector<std::string>{"Checking for updates (current version: 0.3.0)",
                                        "Update available: 0.3.0 -> 0.4.0",
                                        "Release notes: ", "To update, download: https://dl/x"}));
}

TEST(HeadlessUpdateCheck, EnvironmentWinsAndFailuresAreWarnings) {
    FakeDashboard dash, other;
    ScopedEnv env("KESTRIN_UPDATE_API_URL", other.url());
    other.script("POST", kRoute, {Reply::json(200, {{"available", false}})});
    LogCapture cap;
    EXPECT_TRUE(kestrin::headless::update_check_task(dash.url()).wait_finished(kestrin::testing::kFailAfter));
    // The passed-in dashboard is never asked; only the one the variable names is.
    EXPECT_EQ(dash.request_count(), 0u);
    EXPECT_EQ(other.request_count(), 1u);
    EXPECT_TRUE(cap.contains("No updates available (running latest version: 0.3.0)"));

    ScopedEnv empty("KESTRIN_UPDATE_API_URL", "");
    cap.clear();
    ASSERT_TRUE(kestrin::headless::check_for_updates_headless(dash.url()));
    const auto warns = cap.messages("kestrin_agent::headless", "WARN");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("Failed to check for updates: HTTP request failed: ")) << warns[0];
}
