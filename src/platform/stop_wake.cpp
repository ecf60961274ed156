/*
 * Creates the eventfd only for a token that can be stopped, keeps errno when that fails, and
 * registers a stop callback that writes one to the eventfd so a poll sees it readable.
 */
#include "platform/stop_wake.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrin::platform {

StopWake::StopWake(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    fd_ = UniqueFd(fd);
    on_stop_.emplace(stop, std::function<void()>([fd] {
                         const std::uint64_t one = 1;
                         [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                     }));
}

}  // namespace kestrin::platform
