// The desktop program where no window can be made, and its headless branch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/process.hpp"

using kestrin::platform::ProcessCommand;
using kestrin::platform::run_process;
using kestrin::testing::SandboxTest;

namespace {

// Fixture for starting the desktop binary as a child process from inside the test's sandbox, where
// no window can ever be opened.
class NoDisplayTest : public SandboxTest {
  protected:
    // Passes the arguments through unchanged and blanks both display variables, so neither X11 nor
    // Wayland can be reached, whatever the caller's own environment holds.
    kestrin::platform::ProcessOutput run(std::vector<std::string> args) {
        // No display of any kind; the update check goes nowhere.
        auto out = run_process(ProcessCommand{
            kestrin::testing::desktop_binary(),
            std::move(args),
            {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}}});
        // A process that cannot be started or collected becomes an exception, which fails the test
        // with the error text instead of checking an empty output.
        if (!out) throw std::runtime_error(out.error());
        return *out;
    }
};

// With no arguments the program takes its windowed branch; it must fail with code 101 and exactly
// that one line on stderr.
TEST_F(NoDisplayTest, DesktopModeEndsWithOneLineAndCode101) {
    const auto out = run({});
    EXPECT_EQ(out.exit_code, 101) << out.stderr_bytes;
    EXPECT_EQ(out.stderr_bytes, "Failed to run the application: cannot open display\n");
}

TEST_F(NoDisplayTest, HeadlessModeNeedsNoDisplayAndReportsItsErrorWithCode1) {
    // A data folder below a file cannot be made.
    const auto file = sandbox.write_file("not-a-folder", "x");
    for (const std::string flag : {"--headless", "--daemon"}) {
        // Both flags must take the headless branch, so exit code 1 comes from the data folder and
        // not from the missing display.
        const auto out = run({flag, "--no-register", "--data-dir", (file / "data").string()});
        EXPECT_EQ(out.exit_code, 1) << flag << ": " << out.stderr_bytes;
        EXPECT_TRUE(out.stderr_bytes.starts_with("Headless mode error: "))
            << flag << ": " << out.stderr_bytes;
        // The error is reported as a single line, with no further output after the prefix.
        EXPECT_EQ(std::count(out.stderr_bytes.begin(), out.stderr_bytes.end(), '\n'), 1) << out.stderr_bytes;
        // Checks the failure stops the run before any tray line is printed.
        EXPECT_EQ(out.stdout_bytes.find("System tray initialized"), std::string::npos);
    }
}

}  // namespace
