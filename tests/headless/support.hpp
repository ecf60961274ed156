#pragma once
// Shared helpers of the headless agent's tests: sleepers that record their waits instead of
// sleeping, and client settings pointed at the fake dashboard.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dashboard/client.hpp"
#include "db/data_folder.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/recording_sleeper.hpp"
#include "headless/task_settings.hpp"
#include "platform/folder_lock.hpp"
#include "platform/interruptible_sleep.hpp"

namespace kestrin::headless::test {

using namespace std::chrono_literals;

inline constexpr const char* kTarget = "kestrin_agent::headless";
inline constexpr const char* kKey = "agent-key-1";

using kestrin::testing::RecordingSleeper;

// A short real wait that a stop request interrupts (keeps background loops from spinning).
inline platform::Sleeper short_sleeper(std::chrono::milliseconds real = 20ms) {
    return [real](std::chrono::milliseconds, std::stop_token stop) {
        return platform::interruptible_sleep(real, stop);
    };
}

// A data folder held as the agent holds it: locked, and the road to its agent.db.
class HeldDataFolder {
  public:
    explicit HeldDataFolder(const std::filesystem::path& folder) {
        held.hold(folder, take(folder), kTarget, {});
    }
    db::DataFolder held;

  private:
    static platform::FolderLock take(const std::filesystem::path& folder) {
        auto lock = platform::FolderLock::take(folder);
        if (!lock) throw std::runtime_error("the data folder could not be held");
        return std::move(*lock);
    }
};

inline dashboard::DashboardConfig registered_config(const kestrin::testing::FakeDashboard& dash) {
    dashboard::DashboardConfig c;
    c.url = dash.url();
    c.api_key = kKey;
    return c;
}

inline dashboard::ClientOptions quick_options(platform::Sleeper retry_sleeper = {}) {
    dashboard::ClientOptions o;
    o.request_timeout = 5s;
    o.sleeper = retry_sleeper ? std::move(retry_sleeper) : RecordingSleeper().sleeper();
    o.host_name = "build.example.org";
    return o;
}

inline dashboard::DashboardClient make_client(dashboard::DashboardConfig config,
                                              dashboard::ClientOptions options = quick_options()) {
    auto c = dashboard::DashboardClient::create(std::move(config), std::move(options));
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c).with_agent_id("agent-1");
}

// Requests of the fake dashboard as "METHOD target" texts.
inline std::vector<std::string> routes(const kestrin::testing::FakeDashboard& dash) {
    std::vector<std::string> out;
    for (const auto& r : dash.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

}  // namespace kestrin::headless::test
