#pragma once
// Events on their way from any thread to the page, which takes them in batches on the main
// thread. While the page is behind, a newer transfer:progress of a transfer (pushed with its id)
// replaces the pending one (the page keeps only the latest per transfer, so nothing visible is lost); every
// other event, transfer:complete included, is kept. Memory stays bounded: progress takes one slot per
// transfer, and once `max_kept` other events wait, senders off the main thread wait for the page
// to catch up (the progress emitter then lags on its own channel, as designed), while a sender on
// the main thread is never held.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrin::desktop {

struct PageEvent {
    std::string name;
    std::string payload_json;
};

class PendingEvents {
  public:
    explicit PendingEvents(std::size_t max_kept = 4096) : max_kept_(max_kept) {}

    // Adds an event; a payload that is not JSON text is queued as null. True when the queue
    // was empty before (the taker should be woken).
    // `may_wait` false: never blocks (the main thread's own events).
    bool push(std::string_view name, std::string payload_json, bool may_wait);
    // Adds transfer:progress of the transfer `transfer_id`, in place of a pending one of the same
    // transfer. The payload is the progress emitter's own JSON text and is not read again. Never
    // blocks. True as for `push`.
    bool push_progress(std::string_view transfer_id, std::string payload_json);

    // Up to `max` events in the order they were sent (a coalesced progress keeps the place of
    // the first pending one).
    [[nodiscard]] std::vector<PageEvent> take(std::size_t max);

    [[nodiscard]] std::size_t size() const;
    // Senders held in `push` until the page catches up.
    [[nodiscard]] std::size_t waiting_senders() const;

    // No page any more: pending events are dropped, waiting senders released, later ones ignored.
    void close();

  private:
    struct Slot {
        PageEvent event;
        std::optional<std::string> progress_id;  // set for a transfer:progress that can be replaced
    };
    std::size_t kept_locked() const { return slots_.size() - progress_index_.size(); }

    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::deque<Slot> slots_;
    std::size_t first_ = 0;                                        // sequence number of slots_.front()
    std::unordered_map<std::string, std::size_t> progress_index_;  // transfer id -> sequence number
    std::size_t max_kept_;
    std::size_t waiting_senders_ = 0;
    bool closed_ = false;
};

}  // namespace kestrin::desktop
