#pragma once
// A bounded broadcast channel: every receiver sees every message sent after it
// subscribed. Sending never waits: when a receiver falls more than `capacity`
// messages behind, the oldest are overwritten, its next receive reports how many
// it missed, and it continues with the oldest message still held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace kestrin::core {

struct RecvError {
    enum class Kind : std::uint8_t {
        Lagged,   // `missed` messages were overwritten before this receiver read them
        Closed,   // the sending side is gone and nothing is left to read
        Empty,    // nothing to read now (try_recv, or a timed receive that timed out)
        Stopped,  // the stop token was triggered while waiting
    };
    Kind kind;
    std::uint64_t missed = 0;
    friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender;

namespace detail {

template <typename T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap), slots(cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::vector<std::optional<T>> slots;  // slot of message n: n % capacity
    std::uint64_t next_seq = 0;           // number of messages ever stored
    std::size_t receivers = 0;
    std::size_t waiting = 0;  // receivers blocked in a receive; a send wakes only when some are
    bool closed = false;
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // The next message, or Lagged / Closed / Empty without waiting.
    [[nodiscard]] std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Appends up to `max` of the messages that are ready to `out` under one lock, in order,
    // and returns how many. When none are appended, the error try_recv would give: Lagged
    // (the receiver is moved on to the oldest message held), Closed or Empty. A receiver that
    // drains a busy channel this way takes the lock once per batch, not once per message.
    [[nodiscard]] std::expected<std::size_t, RecvError> try_recv_many(std::vector<T>& out, std::size_t max) {
        if (max == 0) return 0;
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        // The first message decides, as in try_recv; behind it nothing can lag under the lock.
        auto first = take_locked();
        if (!first) return std::unexpected(first.error());
        out.push_back(std::move(*first));
        std::size_t taken = 1;
        for (; taken < max && next_ < s.next_seq; ++taken, ++next_)
            out.push_back(*s.slots[next_ % s.capacity]);
        return taken;
    }

    // Waits for the next message (or Lagged / Closed), or until `stop` is requested.
    [[nodiscard]] std::expected<T, RecvError> recv(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        ++state_->waiting;
        state_->cv.wait(lock, stop, [&] { return ready_locked(); });
        --state_->waiting;
        if (!ready_locked()) return std::unexpected(RecvError{RecvError::Kind::Stopped});
        return take_locked();
    }

    // As `recv`, but gives Empty once `timeout` has passed without a message.
    template <typename Rep, typename Period>
    [[nodiscard]] std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout,
                                                       std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        ++state_->waiting;
        state_->cv.wait_for(lock, stop, timeout, [&] { return ready_locked(); });
        --state_->waiting;
        if (!ready_locked()) {
            return std::unexpected(
                RecvError{stop.stop_requested() ? RecvError::Kind::Stopped : RecvError::Kind::Empty});
        }
        return take_locked();
    }

  private:
    friend class BroadcastSender<T>;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}

    void release() {
        if (!state_) return;
        // Drop the reference only after the unlock: when the sender is gone this
        // may be the last one, and the mutex goes with the state.
        const auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        --state->receivers;
    }
    bool ready_locked() const { return next_ < state_->next_seq || state_->closed; }

    std::expected<T, RecvError> take_locked() {
        auto& s = *state_;
        const std::uint64_t oldest = s.next_seq > s.capacity ? s.next_seq - s.capacity : 0;
        if (next_ < oldest) {
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        }
        if (next_ == s.next_seq) {
            return std::unexpected(RecvError{s.closed ? RecvError::Kind::Closed : RecvError::Kind::Empty});
        }
        T value = *s.slots[next_ % s.capacity];
        ++next_;
        return value;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
  public:
    explicit BroadcastSender(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}
    BroadcastSender(const BroadcastSender&) = delete;
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    ~BroadcastSender() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->cv.notify_all();
    }

    // Stores the message for every current receiver and returns how many there are;
    // with none the message is dropped (0). Never waits for a receiver.
    std::size_t send(const T& value) {
        std::size_t receivers = 0;
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            receivers = state_->receivers;
            if (receivers == 0) return 0;
            state_->slots[state_->next_seq % state_->capacity] = value;
            ++state_->next_seq;
            wake = state_->waiting > 0;
        }
        if (wake) state_->cv.notify_all();
        return receivers;
    }

    // A receiver of every message sent from now on.
    [[nodiscard]] BroadcastReceiver<T> subscribe() {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->next_seq);
    }

    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }
    [[nodiscard]] std::size_t capacity() const { return state_->capacity; }

  private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace kestrin::core
