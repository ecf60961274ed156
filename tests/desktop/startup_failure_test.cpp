// A set-up step that fails ends the desktop program with its text on standard error and code 101,
// before anything after that step is built.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "desktop/desktop_session.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/process.hpp"

using kestrin::platform::ProcessCommand;
using kestrin::platform::run_process;
using kestrin::testing::SandboxTest;
using kestrin::testing::XvfbDisplay;

namespace {

class StartupFailureTest : public SandboxTest {};

TEST_F(StartupFailureTest, ADatabaseThatCannotBeOpenedEndsTheProgramBeforeTheTray) {
    auto x = XvfbDisplay::start();
    ASSERT_TRUE(x.has_value()) << x.error();
    // The application's data folder would have to be made inside a file.
    const auto blocker = sandbox.write_file("blocker", "x");
    const auto out = run_process(ProcessCommand{kestrin::testing::desktop_binary(),
                                                {},
                                                {{"DISPLAY", x->name()},
                                                 {"XDG_DATA_HOME", blocker.string()},
                                                 {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                                                 {"NO_AT_BRIDGE", "1"},
                                                 {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->exit_code, 101) << out->stderr_bytes;
    EXPECT_TRUE(out->stderr_bytes.starts_with("Failed to create database directory: ")) << out->stderr_bytes;
    EXPECT_TRUE(out->stderr_bytes.ends_with("\n"));
    EXPECT_EQ(std::count(out->stderr_bytes.begin(), out->stderr_bytes.end(), '\n'), 1) << out->stderr_bytes;
    for (const std::string later :
         {"Starting transfer progress emitter", "System tray initialized", "Cron scheduler started"})
        EXPECT_EQ(out->stdout_bytes.find(later), std::string::npos) << later;
}

}  // namespace
