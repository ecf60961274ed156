#pragma once
// A descriptor that a stop request makes readable, so that a poll on it beside the
// descriptors a wait is really about ends that wait at once.
#include <functional>
#include <optional>
#include <stop_token>

#include "platform/unique_fd.hpp"

namespace kestrin::platform {

// An eventfd written by a stop callback. Without a token that can be stopped there is
// none (fd() is -1, which poll skips).
class StopWake {
  public:
    explicit StopWake(const std::stop_token& stop);
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    // The errno of a failed eventfd; 0 when there is one or none was needed.
    [[nodiscard]] int error() const noexcept { return error_; }

  private:
    UniqueFd fd_;
    int error_ = 0;
    // Declared after the descriptor, so it is unregistered before the descriptor closes.
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace kestrin::platform
