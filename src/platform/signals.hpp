#pragma once
// Ctrl+C here is SIGINT; SIGTERM (a service manager's stop) and SIGHUP (a closed terminal)
// ask for the same shutdown. A library may start threads before main does anything (WebKit's
// JavaScript engine does), and such a thread takes signals with whatever mask it was born with,
// so a mask alone cannot keep the default death away: the three get process-wide handlers on the
// first line of main, and whichever thread a signal lands on, its handler only writes its number
// to a pipe. One listener reads that pipe: the first signal asks for the shutdown, later ones are
// noted. A signal that comes before the listener exists waits in the pipe (or pending in the
// mask) and is acted on once it does. The handlers stay to the end of the process. SIGPIPE is
// ignored: a closed standard output or peer then shows as a failed write, which never ends the
// agent.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/stoppable_thread.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::platform {

// The shutdown signals by kind, so that callers name the one received without the OS's numbers.
enum class ShutdownSignal { none, interrupt, terminate, hangup };

// The name of the signal as the log lines give it ("SIGTERM"); "a signal" for none.
[[nodiscard]] const char* shutdown_signal_name(ShutdownSignal signal);

// Installs the handlers of SIGINT, SIGTERM and SIGHUP for the whole process; the first line of
// main. Async-signal-safe handlers, never removed. Idempotent. False only when the OS refuses
// (the default death then stays).
bool install_stop_signal_handlers() noexcept;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads started afterwards inherit
// it), so that our own threads never see an interrupted call, and ignores SIGPIPE. Installs the
// handlers first when that has not happened yet. Child processes get the default mask and
// dispositions back.
[[nodiscard]] std::expected<void, std::string> block_shutdown_signals();

// Takes the shutdown signals on a thread of its own, the one thread of ours that leaves them
// unblocked. The first one requests the stop of `token()`; each later one goes to the handler
// of later signals, when there is one.
class ShutdownListener {
  public:
    // Told of a signal that came after the first, on the listener's thread.
    using LaterSignal = std::function<void(ShutdownSignal)>;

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
    // Signals taken so far, the first included, each counted once its stop or its handler of
    // later signals has run.
    [[nodiscard]] std::uint64_t received() const { return received_.load(); }
    // Replaces the handler of later signals (none: they are only counted). Returns once no call
    // of the handler it replaces is under way.
    void on_later_signal(LaterSignal handler);

  private:
    ShutdownListener(UniqueFd wake);
    void listen();
    void wake();
    void take(int number);

    UniqueFd wake_;
    std::stop_source requested_;
    std::atomic<int> signal_{0};
    std::atomic<std::uint64_t> received_{0};
    std::mutex later_mutex_;
    LaterSignal later_;
    StoppableThread thread_;  // its stop writes to wake_, which its poll watches
};

}  // namespace kestrin::platform
