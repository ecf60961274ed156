#pragma once
// Shared pieces of the dashboard client tests: a sleeper that records its waits instead of
// sleeping, and client settings pointed at a fake dashboard.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "dashboard/client.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/recording_sleeper.hpp"

namespace kestrin::dashboard::test {

using namespace std::chrono_literals;

inline constexpr const char* kTarget = "kestrin_agent::dashboard::client";
inline constexpr const char* kKey = "agent-key-1";

using kestrin::testing::RecordingSleeper;

inline DashboardConfig registered_config(const kestrin::testing::FakeDashboard& dash) {
    DashboardConfig c;
    c.url = dash.url();
    c.api_key = kKey;
    return c;
}

inline ClientOptions quick_options(const RecordingSleeper& sleeper, std::chrono::milliseconds timeout = 5s) {
    ClientOptions o;
    o.request_timeout = timeout;
    o.sleeper = sleeper.sleeper();
    o.host_name = "build.example.org";
    return o;
}

inline DashboardClient make_client(DashboardConfig config, ClientOptions options) {
    auto c = DashboardClient::create(std::move(config), std::move(options));
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
}

}  // namespace kestrin::dashboard::test
