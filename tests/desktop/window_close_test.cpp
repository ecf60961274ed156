// Closing window `main` the way a window manager does ends the program with exit code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "desktop/desktop_session.hpp"
#include "desktop/x_windows.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/process.hpp"

using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::testing::SandboxTest;
using kestrin::testing::XvfbDisplay;
using kestrin::testing::XWindows;
using namespace std::chrono_literals;

namespace {

class WindowCloseTest : public SandboxTest {};

TEST_F(WindowCloseTest, ClosingTheWindowEndsTheProgramWithCode0) {
    auto x = XvfbDisplay::start();
    ASSERT_TRUE(x.has_value()) << x.error();
    // No dashboard answers: the registration fails at once and the program goes on.
    sandbox.write_file("home/.config/kestrin-agent/config.toml", "dashboard_url = \"http://127.0.0.1:9\"\n");
    auto child = ChildProcess::start(ProcessCommand{kestrin::testing::desktop_binary(),
                                                    {},
                                                    {{"DISPLAY", x->name()},
                                                     {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                                                     {"NO_AT_BRIDGE", "1"},
                                                     {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}}});
    ASSERT_TRUE(child.has_value()) << child.error();
    auto output = std::async(std::launch::async, [&] { return child->wait(); });

    // Opens a second X connection of the test's own, playing the part of a window manager that
    // finds the program's window and closes it.
    auto windows = XWindows::open(x->name());
    ASSERT_TRUE(windows.has_value()) << windows.error();
    std::optional<XWindows::Id> main;
    // The window appears only once the program has started up, so this polls for up to 60 s. Each
    // poll rescans the whole window tree. `*main` below is set because the wait returned true.
    ASSERT_TRUE(kestrin::testing::wait_until(
        [&] {
            main = windows->find_main();
            return main.has_value();
        },
        60s));
    // Sends only the WM_DELETE_WINDOW client message, the same request a window manager makes when
    // the user closes a window.
    windows->send_delete(*main);

    // The wait is bounded, so a program that ignores the close fails the test instead of hanging
    // it. On success, the program's stderr is printed only when the exit code is not 0.
    ASSERT_EQ(output.wait_for(60s), std::future_status::ready) << "the program did not end";
    const auto out = output.get();
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
}

}  // namespace
