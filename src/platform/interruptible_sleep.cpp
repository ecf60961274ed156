#include "platform/interruptible_sleep.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace kestrin::platform {
namespace {

// Nothing but the stop request (or the deadline) ends the wait: the predicate is never
// true, so a spurious wake-up only waits on.
bool wait(const std::stop_token& stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    if (deadline) {
        (void)cv.wait_until(lock, stop, *deadline, [] { return false; });
    } else {
        (void)cv.wait(lock, stop, [] { return false; });
    }
    return !stop.stop_requested();
}

}  // namespace

bool interruptible_sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    return wait(stop, deadline);
}

bool interruptible_sleep(std::chrono::milliseconds delay, std::stop_token stop) {
    if (delay.count() <= 0) return !stop.stop_requested();
    return wait(stop, std::chrono::steady_clock::now() + delay);
}

void wait_for_stop(std::stop_token stop) {
    (void)wait(stop, std::nullopt);
}

}  // namespace kestrin::platform
