// SIGINT, SIGTERM and SIGHUP end the desktop program as its tray's Quit does: a log line that
// names the signal, the agent stopped in order, exit code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "desktop/desktop_session.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/stop_signals.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/process.hpp"

using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::testing::SandboxTest;
using kestrin::testing::XvfbDisplay;
using namespace std::chrono_literals;

namespace {

class StopSignalTest : public SandboxTest {
  protected:
    // An empty key: no registration, so the start-up runs through at once.
    void write_empty_key() {
        sandbox.write_file("home/.config/kestrin-agent/config.toml", "api_key = \"\"\n");
    }
};

struct StopCase {
    int number;
    std::string name;
};
const StopCase kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The desktop program on `display`, with no registration and no time-out at its end.
ProcessCommand desktop_command(const XvfbDisplay& display) {
    ProcessCommand command{kestrin::testing::desktop_binary(),
                           {},
                           {{"DISPLAY", display.name()},
                            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                            {"NO_AT_BRIDGE", "1"},
                            {"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "0"},
                            {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}}};
    for (auto& e : kestrin::testing::exit_statistics_env()) command.env.push_back(std::move(e));
    return command;
}

std::expected<ChildProcess, std::string> start_desktop(const XvfbDisplay& display) {
    return ChildProcess::start(desktop_command(display));
}

// True once the process `pid` runs the desktop program and has the three stop signals blocked:
// from that moment on a stop signal must end it cleanly.
bool blocks_stop_signals(pid_t pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe != std::filesystem::path(kestrin::testing::desktop_binary())) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("SigBlk:")) continue;
        const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
        const std::uint64_t wanted =
            (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1));
        return (mask & wanted) == wanted;
    }
    return false;
}

// A stop signal in the program's first moments, before its window or main loop exists.
TEST_F(StopSignalTest, AStopSignalRightAtTheStartEndsTheProgramWithCode0AndALine) {
    auto x = XvfbDisplay::start();
    ASSERT_TRUE(x.has_value()) << x.error();
    write_empty_key();
    for (const auto& c : kStopSignals) {
        auto child = start_desktop(*x);
        ASSERT_TRUE(child.has_value()) << child.error();
        auto output = std::async(std::launch::async, [&] { return child->wait(); });
        const bool blocked =
            kestrin::testing::wait_until([&] { return blocks_stop_signals(child->pid()); }, 60s);
        ASSERT_TRUE(child->signal(c.number));
        ASSERT_EQ(output.wait_for(120s), std::future_status::ready) << c.name << ": the program did not end";
        const auto out = output.get();
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_TRUE(blocked) << c.name << ": the signals were never blocked";
        EXPECT_EQ(out->exit_code, 0) << c.name << ": " << out->stderr_bytes;
        EXPECT_NE(out->stdout_bytes.find("kestrin_agent::desktop: Received " + c.name + ", quitting"),
                  std::string::npos)
            << c.name << ": " << out->stdout_bytes;
    }
}

TEST_F(StopSignalTest, EachStopSignalEndsTheProgramWithCode0AndALine) {
    auto x = XvfbDisplay::start();
    ASSERT_TRUE(x.has_value()) << x.error();
    write_empty_key();
    const auto icon = sandbox.path("home/.local/share/com.kestrin.agent/icons/128x128.png");
    for (const auto& c : kStopSignals) {
        std::filesystem::remove(icon);
        auto child = start_desktop(*x);
        ASSERT_TRUE(child.has_value()) << child.error();
        auto output = std::async(std::launch::async, [&] { return child->wait(); });
        // The tray step writes the icons once the start-up has reached it.
        ASSERT_TRUE(kestrin::testing::wait_until([&] { return std::filesystem::exists(icon); }, 60s))
            << c.name;
        ASSERT_TRUE(child->signal(c.number));
        ASSERT_EQ(output.wait_for(120s), std::future_status::ready) << c.name << ": the program did not end";
        const auto out = output.get();
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->exit_code, 0) << c.name << ": " << out->stderr_bytes;
        EXPECT_NE(out->stdout_bytes.find("kestrin_agent::desktop: Received " + c.name + ", quitting"),
                  std::string::npos)
            << c.name << ": " << out->stdout_bytes;
    }
}

// From the first line of main to its last, a stop signal on any thread (WebKit's JavaScript
// engine has one from before main) ends the window as Quit does, or is noted while it stops:
// exit code 0, the line that names the first signal, the closing line, and main returned.
TEST_F(StopSignalTest, WhateverMomentAStopSignalComesTheWindowEndsWithCode0AndItsClosingLine) {
    auto x = XvfbDisplay::start();
    ASSERT_TRUE(x.has_value()) << x.error();
    write_empty_key();
    for (const auto& moment : kestrin::testing::stop_signal_moments("Cron scheduler started")) {
        SCOPED_TRACE(moment.name);
        const auto run = kestrin::testing::run_with_signals(desktop_command(*x), moment, 120s);
        ASSERT_TRUE(run) << run.error();
        const auto& out = run->output;
        EXPECT_EQ(out.exit_code, 0) << out.stdout_bytes << out.stderr_bytes;
        const auto lines = kestrin::testing::log_messages(out.stdout_bytes, "kestrin_agent::desktop");
        const auto named = kestrin::testing::signals_named(lines, [](int sig) {
            return "Received " + kestrin::testing::stop_signal_name(sig) + ", quitting";
        });
        EXPECT_TRUE(kestrin::testing::names_one_signal_sent(moment, named)) << out.stdout_bytes;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Kestrin Agent stopped") << out.stdout_bytes;
        EXPECT_TRUE(kestrin::testing::exit_handlers_ran(out.stderr_bytes))
            << out.stderr_bytes << out.stdout_bytes;
    }
}

// The same for the desktop program's headless mode, which has no window and no main loop.
TEST_F(StopSignalTest, WhateverMomentAStopSignalComesTheHeadlessModeEndsWithCode0AndItsClosingLine) {
    const std::string running = "Headless agent running. Press Ctrl+C to stop.";
    for (const auto& moment : kestrin::testing::stop_signal_moments(running)) {
        SCOPED_TRACE(moment.name);
        std::filesystem::remove_all(sandbox.path("data"));
        const ProcessCommand command{
            kestrin::testing::desktop_binary(),
            {"--headless", "-d", "http://127.0.0.1:9", "--data-dir", sandbox.path("data").string()},
            kestrin::testing::exit_statistics_env()};
        const auto run = kestrin::testing::run_with_signals(command, moment, 60s);
        ASSERT_TRUE(run) << run.error();
        const auto& out = run->output;
        EXPECT_EQ(out.exit_code, 0) << out.stdout_bytes << out.stderr_bytes;
        auto lines = kestrin::testing::log_messages(out.stdout_bytes, "kestrin_agent::headless");
        std::erase_if(lines, [](const std::string& m) { return kestrin::testing::is_update_line(m); });
        const auto named = kestrin::testing::signals_named(lines, [](int sig) {
            return sig == SIGINT ? std::string("Received SIGINT (Ctrl+C), initiating graceful shutdown")
                                 : "Received " + kestrin::testing::stop_signal_name(sig) +
                                       ", initiating graceful shutdown";
        });
        EXPECT_TRUE(kestrin::testing::names_one_signal_sent(moment, named)) << out.stdout_bytes;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Headless agent stopped gracefully") << out.stdout_bytes;
        EXPECT_TRUE(kestrin::testing::exit_handlers_ran(out.stderr_bytes))
            << out.stderr_bytes << out.stdout_bytes;
    }
}

}  // namespace
