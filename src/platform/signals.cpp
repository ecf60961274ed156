#include "platform/signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace kestrin::platform {
namespace {
sigset_t shutdown_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

std::expected<void, std::string> block_shutdown_signals() {
    const sigset_t set = shutdown_set();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return std::unexpected(std::strerror(rc));
    return {};
}

std::expected<int, std::string> wait_for_shutdown_signal() {
    const sigset_t set = shutdown_set();
    while (true) {
        int sig = 0;
        const int rc = sigwait(&set, &sig);
        if (rc == 0) return sig;
        if (rc != EINTR) return std::unexpected(std::strerror(rc));
    }
}

}  // namespace kestrin::platform
