// SIGINT, SIGTERM and SIGHUP end the desktop program as its tray's Quit does: a log line that
// names the signal, the agent stopped in order, exit code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "desktop/desktop_session.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/process.hpp"

using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::testing::SandboxTest;
using kestrin::testing::XvfbDisplay;
using namespace std::chrono_literals;

namespace {

class StopSignalTest : public SandboxTest {};

TEST_F(StopSignalTest, EachStopSignalEndsTheProgramWithCode0AndALine) {
    struct Case {
        int number;
        std::string name;
    };
    const Case cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    auto x = XvfbDisplay::start();
    ASSERT_TRUE(x.has_value()) << x.error();
    // An empty key: no registration, so the start-up runs through at once.
    sandbox.write_file("home/.config/kestrin-agent/config.toml", "api_key = \"\"\n");
    const auto icon = sandbox.path("home/.local/share/com.kestrin.agent/icons/128x128.png");
    for (const auto& c : cases) {
        std::filesystem::remove(icon);
        auto child = ChildProcess::start(ProcessCommand{kestrin::testing::desktop_binary(),
                                                        {},
                                                        {{"DISPLAY", x->name()},
                                                         {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                                                         {"NO_AT_BRIDGE", "1"},
                                                         {"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "0"},
                                                         {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}}});
        ASSERT_TRUE(child.has_value()) << child.error();
        auto output = std::async(std::launch::async, [&] { return child->wait(); });
        // The tray step writes the icons once the start-up has reached it.
        ASSERT_TRUE(kestrin::testing::wait_until([&] { return std::filesystem::exists(icon); }, 60s))
            << c.name;
        ASSERT_EQ(::kill(child->pid(), c.number), 0);
        ASSERT_EQ(output.wait_for(120s), std::future_status::ready) << c.name << ": the program did not end";
        const auto out = output.get();
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->exit_code, 0) << c.name << ": " << out->stderr_bytes;
        EXPECT_NE(out->stdout_bytes.find("kestrin_agent::desktop: Received " + c.name + ", quitting"),
                  std::string::npos)
            << c.name << ": " << out->stdout_bytes;
    }
}

}  // namespace
