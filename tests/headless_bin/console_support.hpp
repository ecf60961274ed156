#pragma once
// The console program as the black-box tests start it: its path, its log lines, and a fixture
// that runs it against a fake dashboard with the agent's own variables cleared.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/fake_dashboard.hpp"
#include "fixtures/log_lines.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/process.hpp"

namespace kestrin::testing::console {

namespace fs = std::filesystem;
using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::platform::ProcessOutput;
using namespace std::chrono_literals;

inline const std::string kBinary = std::string(KESTRIN_BINARY_DIR) + "/kestrin_agent_headless";
// The desktop program, whose --headless runs the same agent; built only with the desktop.
inline const std::string kDesktopBinary = std::string(KESTRIN_BINARY_DIR) + "/kestrin_agent";

// The target of the console program's own log lines.
inline constexpr std::string_view kHeadlessTarget = "kestrin_agent::headless";

// The line the program logs once every part has started (its signals are taken by then).
inline const std::string kRunningLine = "Headless agent running. Press Ctrl+C to stop.";

// The line that starts the shutdown for the stop signal `sig`.
inline std::string received_line(int sig) {
    if (sig == SIGINT) return "Received SIGINT (Ctrl+C), initiating graceful shutdown";
    return std::string("Received ") + (sig == SIGTERM ? "SIGTERM" : "SIGHUP") +
           ", initiating graceful shutdown";
}

// The headless target's messages without the update check's, which runs beside everything
// else and may log at any moment, also after the last shutdown line.
inline std::vector<std::string> run_messages(const std::string& out) {
    std::vector<std::string> lines = log_messages(out, kHeadlessTarget);
    std::erase_if(lines, [](const std::string& m) { return is_update_line(m); });
    return lines;
}

inline bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ConsoleProgramTest : public SandboxTest {
  protected:
    // The agent's own variables are left to each test.
    ScopedEnv url_{"KESTRIN_DASHBOARD_URL", std::nullopt};
    ScopedEnv name_{"KESTRIN_AGENT_NAME", std::nullopt};
    ScopedEnv dir_{"KESTRIN_DATA_DIR", std::nullopt};
    ScopedEnv timeout_{"KESTRIN_SHUTDOWN_TIMEOUT_SECS", std::nullopt};
    ScopedEnv level_{"SPDLOG_LEVEL", std::nullopt};
    FakeDashboard dash;
    ScopedEnv update_{"KESTRIN_UPDATE_API_URL", dash.url()};

    // Standard output as far as it has been read while the program runs.
    struct LiveOutput {
        mutable std::mutex mutex;
        std::string bytes;
        void append(std::string_view piece) {
            std::lock_guard lock(mutex);
            bytes.append(piece);
        }
        [[nodiscard]] std::vector<std::string> messages() const {
            std::lock_guard lock(mutex);
            return log_messages(bytes, kHeadlessTarget);
        }
    };
    // The child and the output sit behind pointers so that the collecting thread's view of
    // them survives a move.
    struct Running {
        std::unique_ptr<ChildProcess> child;
        std::future<std::expected<ProcessOutput, std::string>> output;
        std::shared_ptr<LiveOutput> live = std::make_shared<LiveOutput>();
        // True once the program has logged `message` on its own target.
        [[nodiscard]] bool logged(const std::string& message) const { return has(live->messages(), message); }
    };
    // `program` is the console program unless another is named (the desktop one's --headless).
    Running start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                  const std::string& program = kBinary) {
        auto child = ChildProcess::start(ProcessCommand{program, std::move(args), std::move(env)});
        if (!child) throw std::runtime_error(child.error());
        Running r{std::make_unique<ChildProcess>(std::move(*child)), {}};
        r.output = std::async(std::launch::async, [c = r.child.get(), live = r.live] {
            return c->wait({}, [&live](std::string_view piece) { live->append(piece); });
        });
        return r;
    }
    ProcessOutput run(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
        auto r = start(std::move(args), std::move(env));
        if (r.output.wait_for(60s) != std::future_status::ready) {
            static_cast<void>(r.child->signal(SIGKILL));
            ADD_FAILURE() << "the program did not end";
        }
        auto out = r.output.get();
        if (!out) throw std::runtime_error(out.error());
        return *out;
    }
    // True once the fake dashboard has seen a request for `target` (with `method` when given).
    bool requested(const std::string& target, const std::string& method = "") const {
        for (const auto& q : dash.requests())
            if (q.target == target && (method.empty() || q.method == method)) return true;
        return false;
    }
    // Sends `sig` and collects the output; the program must end within `limit` (it is killed
    // otherwise), a bound only a fault reaches.
    ProcessOutput stop_with(Running& r, int sig, std::chrono::milliseconds limit = 60s) {
        static_cast<void>(r.child->signal(sig));
        if (r.output.wait_for(limit) != std::future_status::ready) {
            static_cast<void>(r.child->signal(SIGKILL));
            ADD_FAILURE() << "the program did not end within " << limit.count() << " ms of signal " << sig;
        }
        auto out = r.output.get();
        if (!out) throw std::runtime_error(out.error());
        return *out;
    }
    // Waits until this run has logged that it runs, sends SIGINT and collects. A request the
    // fake dashboard holds cannot tell: one of an earlier run may be recorded late.
    ProcessOutput interrupt(Running r) {
        EXPECT_TRUE(kestrin::testing::wait_until([&] { return r.logged(kRunningLine); }));
        return stop_with(r, SIGINT);
    }
};

}  // namespace kestrin::testing::console
