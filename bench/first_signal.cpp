// How soon after its start a program takes a stop signal: the time from the spawn to the moment
// a SIGTERM can no longer end it at once (held pending or caught), and to the moment its own
// handlers catch it, for the console program, the desktop program's headless mode and its
// window. Each case runs 20 times; each run then gets its SIGTERM and must end with code 0.
//   bench_first_signal [runs]   (default 20)
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sandbox.hpp"
#include "fixtures/stop_signals.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The programs lie in the build folder, above bench/.
const std::string kBin = fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();

// Results for one case across its runs; a run adds a held or caught time only when it saw that
// moment.
struct Times {
    std::vector<double> held_ms;
    std::vector<double> caught_ms;
    int failed = 0;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The clock starts before the spawn, so the times include process creation; the state is polled
// every 50 µs for up to 60 s, or until the child exits.
void run_once(const ProcessCommand& command, Times& times) {
    const auto start = Clock::now();
    auto child = ChildProcess::start(command);
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", command.program.c_str(), child.error().c_str());
        std::exit(1);
    }
    // wait() runs on another thread so the polling loop can notice an early exit; the lambda holds
    // child by reference, which stays valid because output.get() is called before return.
    auto output = std::async(std::launch::async, [&] { return child->wait(); });
    const auto limit = start + 60s;
    double held = -1;
    while (Clock::now() < limit && output.wait_for(0s) != std::future_status::ready) {
        if (held < 0 && kestrin::testing::holds_stop_signals(child->pid(), command.program))
            held = ms_since(start);
        if (kestrin::testing::catches_stop_signals(child->pid())) {
            // A caught signal is also one that is no longer fatal, so held takes the caught time
            // if it was never seen on its own.
            if (held < 0) held = ms_since(start);
            times.caught_ms.push_back(ms_since(start));
            break;
        }
        std::this_thread::sleep_for(50us);
    }
    if (held >= 0) times.held_ms.push_back(held);
    // SIGTERM is sent on every run, including runs where neither moment was seen within the limit.
    static_cast<void>(child->signal(SIGTERM));
    // A child still running 60 s after SIGTERM is killed and counted as failed; output.get() below
    // then collects its end.
    if (output.wait_for(60s) != std::future_status::ready) {
        static_cast<void>(child->signal(SIGKILL));
        ++times.failed;
    }
    const auto out = output.get();
    // A run counts as failed if wait gave an error or the exit code was non-zero, so a killed run
    // can be counted twice.
    if (!out || out->exit_code != 0) ++times.failed;
}

// Takes a copy so sorting leaves the caller's data alone; the median is the upper middle value,
// e.g. index 10 of 20.
void print(const char* what, std::vector<double> xs) {
    if (xs.empty()) {
        std::printf("  %-34s none\n", what);
        return;
    }
    std::sort(xs.begin(), xs.end());
    std::printf("  %-34s min %6.1f  median %6.1f  max %6.1f ms\n", what, xs.front(), xs[xs.size() / 2],
                xs.back());
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive argument becomes 1 run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    kestrin::testing::Sandbox sandbox;
    auto x = kestrin::testing::XvfbDisplay::start();
    if (!x) {
        std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
        return 1;
    }
    sandbox.write_file("home/.config/kestrin-agent/config.toml", "api_key = \"\"\n");
    // The same environment goes to every case; only the arguments differ.
    const std::vector<std::pair<std::string, std::string>> env{
        {"HOME", sandbox.path("home").string()},
        {"XDG_CONFIG_HOME", sandbox.path("home/.config").string()},
        {"XDG_DATA_HOME", sandbox.path("home/.local/share").string()},
        {"DISPLAY", x->name()},
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        {"NO_AT_BRIDGE", "1"},
        {"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "0"},
        {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}};
    const std::string data = sandbox.path("data").string();
    const std::vector<std::pair<std::string, ProcessCommand>> cases{
        {"kestrin_agent_headless --headless",
         {kBin + "/kestrin_agent_headless",
          {"--headless", "-d", "http://127.0.0.1:9", "--data-dir", data},
          env}},
        {"kestrin_agent --headless",
         {kBin + "/kestrin_agent", {"--headless", "-d", "http://127.0.0.1:9", "--data-dir", data}, env}},
        {"kestrin_agent (window)", {kBin + "/kestrin_agent", {}, env}},
    };
    std::printf("Time from the spawn until a stop signal is taken, %d runs each\n", runs);
    for (const auto& [name, command] : cases) {
        Times times;
        for (int i = 0; i < runs; ++i) run_once(command, times);
        // Flags the case when any of its runs failed, without saying how many.
        std::printf("%s%s\n", name.c_str(), times.failed ? " (some runs did not end with code 0)" : "");
        print("held (no longer fatal)", times.held_ms);
        print("caught by its handlers", times.caught_ms);
    }
    return 0;
}
