#pragma once
// Ctrl+C here is SIGINT; SIGTERM (a service manager's stop) and SIGHUP (a closed terminal)
// ask for the same shutdown. The three are blocked in every thread before any thread starts
// and taken by one listener, from the first step of the run on, so that a signal at any moment
// starts the graceful shutdown instead of killing the process. SIGPIPE is ignored: a closed
// standard output or peer then shows as a failed write, which never ends the agent.
#include <atomic>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/stoppable_thread.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::platform {

// The shutdown signals by kind, so that callers name the one received without the OS's numbers.
enum class ShutdownSignal { none, interrupt, terminate, hangup };

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads started afterwards inherit
// it) and ignores SIGPIPE. Child processes get the default mask and dispositions back.
[[nodiscard]] std::expected<void, std::string> block_shutdown_signals();

// Unblocks SIGINT, SIGTERM and SIGHUP in the calling thread only, once a handler of its own is in
// place (a main loop's signal sources): the signals, pending ones included, then reach that
// thread alone, since every other thread keeps them blocked.
[[nodiscard]] std::expected<void, std::string> unblock_shutdown_signals_here();

// Takes the blocked shutdown signals on a thread of its own. The first one requests the stop
// of `token()`; later ones are taken and have no further effect.
class ShutdownListener {
  public:
    // The error text when the signals cannot be taken.
    [[nodiscard]] static std::expected<std::unique_ptr<ShutdownListener>, std::string> start();
    ~ShutdownListener();
    ShutdownListener(const ShutdownListener&) = delete;
    ShutdownListener& operator=(const ShutdownListener&) = delete;

    [[nodiscard]] std::stop_token token() const { return requested_.get_token(); }
    // The number of the signal that asked for the shutdown; 0 while none came.
    [[nodiscard]] int signal_number() const { return signal_.load(); }
    // The kind of that signal; none while none came.
    [[nodiscard]] ShutdownSignal signal() const;

  private:
    ShutdownListener(UniqueFd signals, UniqueFd wake);
    void listen();

    UniqueFd signals_;
    UniqueFd wake_;
    std::stop_source requested_;
    std::atomic<int> signal_{0};
    StoppableThread thread_;  // woken through wake_, which its poll watches
};

}  // namespace kestrin::platform
