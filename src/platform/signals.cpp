#include "platform/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>

#include "platform/os_error.hpp"

namespace kestrin::platform {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// The pipe the handlers write to: plain ints, set once before any handler exists and never
// closed, so a handler on any thread at any moment (static destruction included) finds them.
std::atomic<int> g_read_end{-1};
std::atomic<int> g_write_end{-1};
std::once_flag g_installed;
std::atomic<bool> g_handlers_ok{false};
// The call that failed and its error ("pipe2: Too many open files"), written once by the
// installation and read only after it.
std::string g_install_failure;

static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int number) {
    // Only async-signal-safe calls: write(2) to a non-blocking pipe. A full pipe (a storm of some
    // sixty thousand signals not yet read) drops the number: the stop has been asked long since.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    const int fd = g_write_end.load(std::memory_order_relaxed);
    if (fd >= 0) static_cast<void>(::write(fd, &byte, 1));
    errno = saved;
}

sigset_t shutdown_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kStopSignals) sigaddset(&set, s);
    return set;
}

std::string call_failed(const char* what) {
    return std::string(what) + ": " + errno_text(errno);
}

void install_once() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_install_failure = call_failed("pipe2");
        return;
    }
    g_read_end.store(fds[0]);
    g_write_end.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // The three are held off each other while one handler runs; calls the signal interrupts
    // are restarted where the OS can.
    action.sa_mask = shutdown_set();
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (const int s : kStopSignals) {
        if (::sigaction(s, &action, nullptr) == 0) continue;
        if (ok) g_install_failure = call_failed("sigaction");
        ok = false;
    }
    g_handlers_ok.store(ok);
}

// The handlers installed, or the text of the call that failed.
std::expected<void, std::string> installed() {
    if (install_stop_signal_handlers()) return {};
    if (g_install_failure.empty())
        return std::unexpected(std::string("the stop signals' handlers: not installed"));
    return std::unexpected(g_install_failure);
}

ShutdownSignal kind_of(int number) {
    switch (number) {
        case SIGINT:
            return ShutdownSignal::interrupt;
        case SIGTERM:
            return ShutdownSignal::terminate;
        case SIGHUP:
            return ShutdownSignal::hangup;
        default:
            return ShutdownSignal::none;
    }
}

}  // namespace

const char* shutdown_signal_name(ShutdownSignal signal) {
    switch (signal) {
        case ShutdownSignal::interrupt:
            return "SIGINT";
        case ShutdownSignal::terminate:
            return "SIGTERM";
        case ShutdownSignal::hangup:
            return "SIGHUP";
        case ShutdownSignal::none:
            break;
    }
    return "a signal";
}

bool install_stop_signal_handlers() noexcept {
    try {
        std::call_once(g_installed, install_once);
    } catch (...) {
        return false;
    }
    return g_handlers_ok.load();
}

std::expected<void, std::string> block_shutdown_signals() {
    if (auto done = installed(); !done) return done;
    const sigset_t set = shutdown_set();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return std::unexpected(errno_text(rc));
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return std::unexpected(call_failed("sigaction"));
    return {};
}

std::expected<std::unique_ptr<ShutdownListener>, std::string> ShutdownListener::start() {
    if (auto done = installed(); !done) return std::unexpected(std::move(done.error()));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) return std::unexpected(call_failed("eventfd"));
    std::unique_ptr<ShutdownListener> listener(new ShutdownListener(std::move(wake)));
    listener->thread_ = StoppableThread([l = listener.get()](std::stop_token stop) {
        // The listener waits in poll(), which its stop reaches through the wake descriptor.
        const std::stop_callback wake(stop, [l] { l->wake(); });
        l->listen();
    });
    return listener;
}

ShutdownSignal ShutdownListener::signal() const {
    return kind_of(signal_.load());
}

void ShutdownListener::on_later_signal(LaterSignal handler) {
    LaterSignal old;
    {
        std::lock_guard lock(later_mutex_);
        old = std::exchange(later_, std::move(handler));
    }
    // The one replaced goes here, outside the lock.
}

ShutdownListener::ShutdownListener(UniqueFd wake) : wake_(std::move(wake)) {}

ShutdownListener::~ShutdownListener() {
    thread_.join();
}

void ShutdownListener::wake() {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow that never comes.
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
}

void ShutdownListener::take(int number) {
    int expected = 0;
    if (signal_.compare_exchange_strong(expected, number)) {
        requested_.request_stop();
    } else {
        std::lock_guard lock(later_mutex_);
        if (later_) later_(kind_of(number));
    }
    // Counted once handled, so that whoever sees the count sees what the signal did.
    received_.fetch_add(1);
}

void ShutdownListener::listen() {
    // The one thread of ours that takes the signals: one pending while every thread blocked
    // them is delivered here now, and its handler writes it to the pipe.
    const sigset_t set = shutdown_set();
    static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &set, nullptr));
    const int signals = g_read_end.load();
    while (true) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
        if (fds[0].revents == 0) continue;
        unsigned char numbers[64];
        const ssize_t got = ::read(signals, numbers, sizeof numbers);
        for (ssize_t i = 0; i < got; ++i) take(numbers[i]);
    }
}

}  // namespace kestrin::platform
