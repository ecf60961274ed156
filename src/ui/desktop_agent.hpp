#pragma once
// The desktop program's agent without its window: agent.db, the progress emitter, the start-up
// self-registration, the tray step the shell performs, the cron scheduler and the update check,
// started in this order on a thread of their own so that the window paints and answers while the
// registration waits; and their stopping, bounded by the shutdown time-out and a short grace, on
// every way out. Its threads are parts of the agent session in the application's state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "dashboard/client.hpp"
#include "headless/agent_session.hpp"
#include "headless/run.hpp"
#include "jobs/cron_scheduler.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui {

struct DesktopAgentOptions {
    // The tray step, after the registration: the shell runs it on its main thread and answers
    // here; an error ends the start-up. A stop request means the program is ending and the
    // answer is no longer awaited.
    std::function<std::expected<void, std::string>(std::stop_token)> setup_tray;
    // A start-up step failed: the shell ends the program with the text. Called on the start-up
    // thread; expected not to return.
    std::function<void(const std::string&)> fail;
    // The update check's built-in server.
    std::string update_url;
    // Tests: the registration's client, the cron scheduler, the update check, the time-out.
    dashboard::ClientOptions client_options{};
    headless::CronStarter start_cron{};
    std::function<void(std::stop_token)> update_check{};
    std::optional<std::uint64_t> shutdown_timeout_secs{};  // none: KESTRIN_SHUTDOWN_TIMEOUT_SECS
};

class DesktopAgent {
  public:
    // Starts the steps on their own thread and returns at once. The application is lent: it
    // outlives the agent and its session's threads.
    DesktopAgent(std::shared_ptr<AppState> state, AppHandle& app, DesktopAgentOptions options);
    // stop(); then waits for the start-up thread, which uses the agent, to end (it has, unless
    // a step did not stop within the bound).
    ~DesktopAgent();
    DesktopAgent(const DesktopAgent&) = delete;
    DesktopAgent& operator=(const DesktopAgent&) = delete;

    // Ends the start-up where it is and stops what it started. Job runs and copies still going
    // get the shutdown time-out to end; runs that do not are stored as failed, and the session is
    // then closed within a short grace: every thread of it stopped, the commands' included, and
    // waited for no longer. The outcome names the threads still running then. Once only; a
    // later call gives the same outcome.
    headless::SessionOutcome stop();

  private:
    struct Parts;
    void start_up(std::stop_token stop);
    std::shared_ptr<AppState> state_;
    AppHandle* app_;  // lent
    DesktopAgentOptions options_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace kestrin::ui
