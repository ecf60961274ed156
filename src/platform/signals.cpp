#include "platform/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform/os_error.hpp"

namespace kestrin::platform {
namespace {

sigset_t shutdown_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

std::string call_failed(const char* what) {
    return std::string(what) + ": " + errno_text(errno);
}

}  // namespace

std::expected<void, std::string> block_shutdown_signals() {
    const sigset_t set = shutdown_set();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return std::unexpected(errno_text(rc));
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return std::unexpected(call_failed("sigaction"));
    return {};
}

std::expected<void, std::string> unblock_shutdown_signals_here() {
    const sigset_t set = shutdown_set();
    if (const int rc = pthread_sigmask(SIG_UNBLOCK, &set, nullptr); rc != 0)
        return std::unexpected(errno_text(rc));
    return {};
}

std::expected<std::unique_ptr<ShutdownListener>, std::string> ShutdownListener::start() {
    const sigset_t set = shutdown_set();
    UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!signals.valid()) return std::unexpected(call_failed("signalfd"));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) return std::unexpected(call_failed("eventfd"));
    std::unique_ptr<ShutdownListener> listener(new ShutdownListener(std::move(signals), std::move(wake)));
    listener->thread_ = StoppableThread([l = listener.get()](std::stop_token) { l->listen(); });
    return listener;
}

ShutdownSignal ShutdownListener::signal() const {
    switch (signal_.load()) {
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

ShutdownListener::ShutdownListener(UniqueFd signals, UniqueFd wake)
    : signals_(std::move(signals)), wake_(std::move(wake)) {}

ShutdownListener::~ShutdownListener() {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow that never comes.
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
    thread_ = StoppableThread();  // joins
}

void ShutdownListener::listen() {
    while (true) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
        if (fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        int expected = 0;
        if (signal_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo))) {
            requested_.request_stop();
        }
    }
}

}  // namespace kestrin::platform
