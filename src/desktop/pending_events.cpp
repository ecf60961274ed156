/*
 * Implements the bounded event queue. One mutex guards every field: push and push_progress append
 * slots, take drains from the front under the lock and then wakes held senders, and close drops
 * everything and wakes them too. Progress slots are found by a sequence number, first_ plus the
 * slot's position, so index entries stay valid as the front is taken.
 */
#include "desktop/pending_events.hpp"

#include <nlohmann/json.hpp>

#include "ui/progress_emitter.hpp"

namespace kestrin::desktop {

bool PendingEvents::push(std::string_view name, std::string payload_json, bool may_wait) {
    // The payload is checked here, on the sender's thread, once: the page is handed
    // "null" for text that is not JSON, and the main thread never reads it again.
    if (!nlohmann::json::accept(payload_json)) payload_json = "null";
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    // Only slots that are not replaceable progress count here: with the default 4096, the 4097th
    // such event from a sender that may wait blocks until take frees room.
    if (may_wait && kept_locked() >= max_kept_) {
        ++waiting_senders_;
        room_.wait(lock, [&] { return closed_ || kept_locked() < max_kept_; });
        --waiting_senders_;
        if (closed_) return false;
    }
    const bool was_empty = slots_.empty();
    slots_.push_back(Slot{PageEvent{std::string(name), std::move(payload_json)}, std::nullopt});
    return was_empty;
}

std::size_t PendingEvents::waiting_senders() const {
    std::lock_guard lock(mutex_);
    return waiting_senders_;
}

bool PendingEvents::push_progress(std::string_view transfer_id, std::string payload_json) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::string id(transfer_id);
    if (const auto found = progress_index_.find(id); found != progress_index_.end()) {
        // Sequence minus first_ gives the position: with first_ 10 and a stored 13, this is
        // slots_[3]. Returns false because no slot was added.
        slots_[found->second - first_].event.payload_json = std::move(payload_json);
        return false;
    }
    const bool was_empty = slots_.empty();
    progress_index_.emplace(id, first_ + slots_.size());
    slots_.push_back(
        Slot{PageEvent{std::string(ui::kTransferProgressEvent), std::move(payload_json)}, std::move(id)});
    return was_empty;
}

std::vector<PageEvent> PendingEvents::take(std::size_t max) {
    std::vector<PageEvent> out;
    {
        std::lock_guard lock(mutex_);
        while (!slots_.empty() && out.size() < max) {
            Slot& slot = slots_.front();
            // Erasing the entry as its slot leaves means a later progress of that transfer starts
            // a new slot.
            if (slot.progress_id) progress_index_.erase(*slot.progress_id);
            out.push_back(std::move(slot.event));
            slots_.pop_front();
            ++first_;
        }
    }
    room_.notify_all();
    return out;
}

std::size_t PendingEvents::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

void PendingEvents::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        slots_.clear();
        progress_index_.clear();
    }
    room_.notify_all();
}

}  // namespace kestrin::desktop
