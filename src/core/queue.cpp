/*
 * Keeps every transfer in one map guarded by a read-write lock: lookups, counts and stats take it
 * shared, and add, replace, update and dead-letter take it exclusively. Each update runs the
 * caller's operation in place under that lock and publishes a progress message when the byte count
 * moved. Run claims live in a separate set under their own mutex, so claiming never waits on the
 * map lock. Shutdown is one atomic flag paired with a condition variable that waiters block on.
 */
#include "core/queue.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/interruptible_sleep.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::core {
namespace {
// Pause between counts in wait_for_running.
constexpr auto kRunningPoll = std::chrono::milliseconds(100);
}

TransferQueue::TransferQueue() = default;

bool TransferQueue::claim_run(const platform::Uuid& id) {
    std::lock_guard lock(claims_mutex_);
    // `insert(...).second` is false when the id is already in the set, so a second claim of a held
    // id fails until release_run erases it.
    return claims_.insert(id).second;
}

void TransferQueue::release_run(const platform::Uuid& id) {
    std::lock_guard lock(claims_mutex_);
    // Erasing an id that is not held does nothing, so releasing twice is harmless.
    claims_.erase(id);
}

std::shared_ptr<TransferQueue> TransferQueue::create_shared() {
    return std::make_shared<TransferQueue>();
}

std::expected<platform::Uuid, QueueError> TransferQueue::add_transfer(Transfer transfer) {
    const platform::Uuid id = transfer.id;
    std::unique_lock lock(mutex_);
    // The duplicate check and the emplace happen under one exclusive lock, so two adds of the same
    // id at once cannot both succeed.
    if (transfers_.contains(id)) {
        return std::unexpected(
            QueueError::protocol(fmt::format("Transfer with ID {} already exists", id.to_string())));
    }
    transfers_.emplace(id, std::move(transfer));
    return id;
}

platform::Uuid TransferQueue::replace_transfer(Transfer transfer) {
    const platform::Uuid id = transfer.id;
    std::unique_lock lock(mutex_);
    transfers_.insert_or_assign(id, std::move(transfer));
    return id;
}

std::optional<Transfer> TransferQueue::get_transfer(const platform::Uuid& id) const {
    std::shared_lock lock(mutex_);
    const auto it = transfers_.find(id);
    if (it == transfers_.end()) return std::nullopt;
    // The copy is made under the shared lock; later updates do not reach it.
    return it->second;
}

std::expected<void, QueueError> TransferQueue::update_impl(const platform::Uuid& id, OpRef op,
                                                           std::optional<Transfer>* copy) {
    std::unique_lock lock(mutex_);
    const auto it = transfers_.find(id);
    if (it == transfers_.end()) return std::unexpected(QueueError::not_found(id));
    Transfer& transfer = it->second;
    // Only a change to bytes_transferred publishes a message; an op that changes only the status
    // sends nothing.
    const std::uint64_t before = transfer.bytes_transferred;
    // The op works on the stored transfer in place, so whatever it changed before failing stays;
    // no message is sent and no copy is made.
    if (auto r = op(transfer); !r) return std::unexpected(std::move(r.error()));
    if (transfer.bytes_transferred != before) {
        // Sent under the lock so that one transfer's messages keep the order of its updates.
        progress_tx_.send(TransferProgress{
            id, transfer.bytes_transferred,
            transfer.bytes_total == 0 ? std::nullopt : std::optional<std::uint64_t>(transfer.bytes_total)});
    }
    // The copy is taken before the lock is released, so it is exactly the state this op left.
    if (copy != nullptr) copy->emplace(transfer);
    return {};
}

std::expected<Transfer, QueueError> TransferQueue::move_to_dead_letter(const platform::Uuid& id) {
    std::unique_lock lock(mutex_);
    // `extract` removes the entry, so the lock can be dropped before marking; afterwards
    // get_transfer returns nullopt for this id.
    auto node = transfers_.extract(id);
    if (node.empty()) return std::unexpected(QueueError::not_found(id));
    lock.unlock();
    Transfer transfer = std::move(node.mapped());
    // For example, a stored error_message "host unreachable" stays the message, and a transfer
    // without one gets "Max retries exceeded"; the result of mark_dead_letter is discarded.
    std::string message = transfer.error_message.value_or("Max retries exceeded");
    (void)transfer.mark_dead_letter(std::move(message));
    return transfer;
}

TransferStatusCounts TransferQueue::status_counts() const {
    TransferStatusCounts counts;
    std::shared_lock lock(mutex_);
    for (const auto& [id, t] : transfers_) {
        switch (t.status) {
            case TransferStatus::queued:
            case TransferStatus::paused:
                ++counts.pending;
                break;
            case TransferStatus::running:
                ++counts.running;
                break;
            case TransferStatus::completed:
                ++counts.completed;
                break;
            case TransferStatus::failed:
            case TransferStatus::dead_letter:
                ++counts.failed;
                break;
        }
    }
    return counts;
}

TransferStats TransferQueue::transfer_stats() const {
    std::vector<Transfer> copies;
    {
        std::shared_lock lock(mutex_);
        copies.reserve(transfers_.size());
        for (const auto& [id, t] : transfers_) copies.push_back(t);
    }
    TransferStats stats;
    stats.total = static_cast<std::uint32_t>(copies.size());
    for (const auto& t : copies) {
        switch (t.status) {
            case TransferStatus::queued:
                ++stats.queued;
                break;
            case TransferStatus::running:
                ++stats.running;
                break;
            case TransferStatus::paused:
                ++stats.paused;
                break;
            case TransferStatus::completed:
                ++stats.completed;
                break;
            case TransferStatus::failed:
                ++stats.failed;
                break;
            case TransferStatus::dead_letter:
                ++stats.dead_letter;
                break;
        }
    }
    return stats;
}

std::size_t TransferQueue::count_running() const {
    std::shared_lock lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, t] : transfers_) n += t.status == TransferStatus::running ? 1 : 0;
    return n;
}

// Returns 0 as soon as nothing runs. With a 250 ms timeout and two transfers still running, it
// counts at about 0, 100, 200 and 300 ms and returns 2 at the last check. When the sleep is cut
// short by `stop`, it returns a fresh count.
std::size_t TransferQueue::wait_for_running(std::chrono::milliseconds timeout, std::stop_token stop) const {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const std::size_t running = count_running();
        if (running == 0) return 0;
        if (std::chrono::steady_clock::now() - start >= timeout) return running;
        if (!platform::interruptible_sleep(kRunningPoll, stop)) return count_running();
    }
}

void TransferQueue::initiate_shutdown() {
    log::get(log::target::kQueue)->info("Initiating graceful shutdown");
    {
        // The flag is stored under the mutex the waiters hold, so a waiter that has just found it
        // false cannot miss the notification.
        std::lock_guard lock(shutdown_mutex_);
        shutdown_.store(true);
    }
    shutdown_cv_.notify_all();
}

bool TransferQueue::wait_for_shutdown(std::chrono::milliseconds timeout, std::stop_token stop) const {
    std::unique_lock lock(shutdown_mutex_);
    // This returns the predicate's value, so it is false on timeout or stop unless shutdown was
    // set meanwhile.
    return shutdown_cv_.wait_for(lock, stop, timeout, [this] { return shutdown_.load(); });
}

ProgressReceiver TransferQueue::subscribe() {
    return progress_tx_.subscribe();
}

}  // namespace kestrin::core
