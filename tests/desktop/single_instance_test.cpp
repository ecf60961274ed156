// One desktop agent per user: on a session bus a second launch presents the first window and
// ends with code 0, starting nothing; without a bus the data folder's lock turns it away; a
// launch for WebDriver (--automation) is always an instance of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "desktop/x_windows.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/session_bus.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::platform::ProcessOutput;
using kestrin::testing::SandboxTest;
using kestrin::testing::SessionBus;
using kestrin::testing::wait_until;
using kestrin::testing::XvfbDisplay;
using kestrin::testing::XWindows;
using namespace std::chrono_literals;

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kCronLine = "kestrin_agent: Cron scheduler started";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A started program and its standard output as far as it has been read.
class Launch {
  public:
    explicit Launch(const Env& env) {
        auto child = ChildProcess::start(ProcessCommand{kestrin::testing::desktop_binary(), {}, env});
        if (!child) throw std::runtime_error(child.error());
        child_ = std::make_unique<ChildProcess>(std::move(*child));
        output_ = std::async(std::launch::async, [c = child_.get(), live = live_] {
            return c->wait({}, [&live](std::string_view piece) {
                std::lock_guard lock(live->mutex);
                live->bytes.append(piece);
            });
        });
    }
    [[nodiscard]] pid_t pid() const { return child_->pid(); }
    [[nodiscard]] bool running() const { return output_.wait_for(0s) != std::future_status::ready; }
    [[nodiscard]] bool wrote(const std::string& part) const {
        std::lock_guard lock(live_->mutex);
        return live_->bytes.find(part) != std::string::npos;
    }
    // The whole output once the program has ended, within a bound only a fault reaches (it is
    // killed then).
    [[nodiscard]] ProcessOutput finish(std::chrono::seconds limit = 60s) {
        if (output_.wait_for(limit) != std::future_status::ready) {
            ::kill(child_->pid(), SIGKILL);
            ADD_FAILURE() << "the program did not end";
        }
        auto out = output_.get();
        if (!out) throw std::runtime_error(out.error());
        return *out;
    }

  private:
    struct Live {
        std::mutex mutex;
        std::string bytes;
    };
    std::unique_ptr<ChildProcess> child_;
    std::shared_ptr<Live> live_ = std::make_shared<Live>();
    std::future<std::expected<ProcessOutput, std::string>> output_;
};

class SingleInstanceTest : public SandboxTest {
  protected:
    void SetUp() override {
        auto started = XvfbDisplay::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        x.emplace(std::move(*started));
        // An empty key: no registration, so the start-up runs through at once.
        sandbox.write_file("home/.config/kestrin-agent/config.toml", "api_key = \"\"\n");
    }
    Env env(const std::string& bus_address) const {
        return {{"DISPLAY", x->name()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                {"NO_AT_BRIDGE", "1"},
                {"NO_COLOR", "1"},
                {"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "0"},
                {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}};
    }
    // The first program, its start-up done and its window shown.
    std::unique_ptr<Launch> start_first(const Env& with) {
        auto first = std::make_unique<Launch>(with);
        EXPECT_TRUE(wait_until([&] { return first->wrote(kCronLine) || !first->running(); }));
        return first;
    }
    fs::path data_folder() const { return sandbox.path("home/.local/share/com.kestrin.agent"); }
    std::optional<XvfbDisplay> x;
};

TEST_F(SingleInstanceTest, OnASessionBusASecondLaunchPresentsTheFirstWindowAndEndsWithCode0) {
    auto bus = SessionBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    auto windows = XWindows::open(x->name());
    ASSERT_TRUE(windows.has_value()) << windows.error();
    auto first = start_first(env(bus->address()));
    ASSERT_TRUE(first->running());
    std::optional<XWindows::Id> main;
    ASSERT_TRUE(wait_until([&] { return (main = windows->find_main()).has_value(); }));
    windows->focus_elsewhere();
    ASSERT_FALSE(windows->has_focus(*main));

    Launch second(env(bus->address()));
    const auto again = second.finish();
    EXPECT_EQ(again.exit_code, 0) << again.stdout_bytes << again.stderr_bytes;
    EXPECT_EQ(again.stdout_bytes.find(kCronLine), std::string::npos) << again.stdout_bytes;
    EXPECT_EQ(again.stdout_bytes.find("Opening database connection"), std::string::npos)
        << again.stdout_bytes;
    EXPECT_EQ(kestrin::testing::log_messages(again.stdout_bytes, "kestrin_agent::desktop"),
              std::vector<std::string>{"Kestrin Agent is already running: showing its window"});
    // The first window comes to the front: it has the keyboard focus.
    EXPECT_TRUE(wait_until([&] { return windows->has_focus(*main); }));
    EXPECT_TRUE(first->running());

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    const auto out = first->finish();
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_EQ(occurrences(out.stdout_bytes, kCronLine), 1u) << out.stdout_bytes;
    EXPECT_EQ(occurrences(out.stdout_bytes, "kestrin_agent::desktop: Another launch asked for the window"),
              1u);
}

TEST_F(SingleInstanceTest, WithoutASessionBusTheDataFolderTurnsASecondLaunchAway) {
    // An address where no bus listens: GLib finds none, as on a machine without a session.
    const std::string no_bus = "unix:path=" + sandbox.path("no-bus").string();
    auto first = start_first(env(no_bus));
    ASSERT_TRUE(first->running()) << "without a session bus the program still starts";

    Launch second(env(no_bus));
    const auto refused = second.finish();
    const std::string text = "Data folder " + data_folder().string() + " is in use by another agent (pid " +
                             std::to_string(first->pid()) + ", kestrin_agent)";
    EXPECT_EQ(refused.exit_code, 1) << refused.stderr_bytes;
    EXPECT_EQ(kestrin::testing::log_messages(refused.stdout_bytes, "kestrin_agent::desktop"),
              std::vector<std::string>{text})
        << refused.stdout_bytes;
    EXPECT_EQ(occurrences(refused.stdout_bytes, " ERROR "), 1u) << refused.stdout_bytes;
    EXPECT_EQ(refused.stdout_bytes.find(kCronLine), std::string::npos) << refused.stdout_bytes;
    EXPECT_TRUE(first->running());

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    const auto out = first->finish();
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_EQ(occurrences(out.stdout_bytes, kCronLine), 1u) << out.stdout_bytes;
}

TEST_F(SingleInstanceTest, ALaunchForWebDriverIsAnInstanceOfItsOwn) {
    auto bus = SessionBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    // A user's program on the same bus, with folders of its own.
    Env user = env(bus->address());
    const fs::path other = sandbox.path("other-home");
    user.insert(user.end(), {{"HOME", other.string()},
                             {"XDG_DATA_HOME", (other / ".local/share").string()},
                             {"XDG_CONFIG_HOME", (other / ".config").string()}});
    sandbox.write_file("other-home/.config/kestrin-agent/config.toml", "api_key = \"\"\n");
    auto first = start_first(user);
    ASSERT_TRUE(first->running());

    const kestrin::testing::ScopedEnv on_bus("DBUS_SESSION_BUS_ADDRESS", bus->address());
    auto session = kestrin::testing::DesktopSession::start(
        {x->name(), sandbox.path("driven.log"), "http://127.0.0.1:9"});
    ASSERT_TRUE(session.has_value()) << session.error();
    EXPECT_TRUE((*session)->wait_for_log("kestrin_agent", "Cron scheduler started"));
    const auto answer = (*session)->invoke("list_jobs", nlohmann::json::object());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->contains("ok")) << answer->dump();
    EXPECT_TRUE(first->running());

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    EXPECT_EQ(first->finish().exit_code, 0);
}

}  // namespace
