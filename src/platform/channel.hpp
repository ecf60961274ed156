#pragma once
// An unbounded multi-producer, single-consumer channel: what carries the folder watcher's
// notifications from its reader thread to whoever processes them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace kestrin::platform {

// An unbounded multi-producer, single-consumer channel. It closes for the
// receiver when every sender is gone (after the queued items are taken), and
// for the senders when the receiver is gone.
namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

inline constexpr const char* kChannelClosed = "sending on a closed channel";

template <typename T>
class ChannelSender {
  public:
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
    ChannelSender(ChannelSender&& other) noexcept = default;
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ChannelSender() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->cv.notify_all();
    }

    // Never blocks. Error: "sending on a closed channel" when the receiver is gone.
    [[nodiscard]] std::expected<void, std::string> send(T item) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return std::unexpected(std::string(kChannelClosed));
            state_->items.push_back(std::move(item));
        }
        state_->cv.notify_one();
        return {};
    }

    // The items sent and not yet taken (diagnostics and tests).
    [[nodiscard]] std::size_t queued() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelReceiver {
  public:
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
    }

    // Blocks until an item arrives; nothing once the channel is closed and empty.
    [[nodiscard]] std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return ready(); });
        return take();
    }

    // Like recv(), but gives up at `deadline`; closed() tells a closed channel from a wait
    // that ran out.
    [[nodiscard]] std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_until(lock, deadline, [&] { return ready(); });
        return take();
    }

    // Like recv() and recv_until(), but also ending at once when `stop` is asked for (with
    // nothing then, unless an item is queued).
    [[nodiscard]] std::optional<T> recv(std::stop_token stop) {
        return recv_stoppable(
            stop, [&](std::unique_lock<std::mutex>& lock, auto pred) { state_->cv.wait(lock, pred); });
    }
    [[nodiscard]] std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop) {
        return recv_stoppable(stop, [&](std::unique_lock<std::mutex>& lock, auto pred) {
            state_->cv.wait_until(lock, deadline, pred);
        });
    }

    // The next item if one is queued; never blocks.
    [[nodiscard]] std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take();
    }

    // True once every sender is gone and every item has been taken.
    [[nodiscard]] bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.empty() && state_->senders == 0;
    }

  private:
    template <typename Wait>
    std::optional<T> recv_stoppable(const std::stop_token& stop, Wait wait) {
        // The wake takes the lock, so a stop asked for between the check and the wait is seen.
        std::stop_callback wake(stop, [this] {
            std::lock_guard lock(state_->mutex);
            state_->cv.notify_all();
        });
        std::unique_lock lock(state_->mutex);
        wait(lock, [&] { return ready() || stop.stop_requested(); });
        return take();
    }

    // The caller holds the state's mutex.
    bool ready() const { return !state_->items.empty() || state_->senders == 0; }
    std::optional<T> take() {
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace kestrin::platform
