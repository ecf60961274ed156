#pragma once
// The process-wide, in-memory register of transfers: a map by id under a
// read-write lock, a broadcast channel of progress messages and the shutdown flag.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/broadcast.hpp"
#include "core/transfer.hpp"
#include "platform/uuid.hpp"

namespace kestrin::core {

// One message of the update channel.
struct TransferProgress {
    platform::Uuid transfer_id;
    std::uint64_t bytes_transferred = 0;
    std::optional<std::uint64_t> bytes_total;  // absent when the transfer's total is 0
    friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

struct TransferStatusCounts {
    std::uint64_t completed = 0;
    std::uint64_t running = 0;
    std::uint64_t pending = 0;  // queued or paused
    std::uint64_t failed = 0;   // failed or dead_letter
    friend bool operator==(const TransferStatusCounts&, const TransferStatusCounts&) = default;
};

struct TransferStats {
    std::uint32_t total = 0;
    std::uint32_t queued = 0;
    std::uint32_t running = 0;
    std::uint32_t paused = 0;
    std::uint32_t completed = 0;
    std::uint32_t failed = 0;
    std::uint32_t dead_letter = 0;
    friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

using ProgressReceiver = BroadcastReceiver<TransferProgress>;

class TransferQueue {
  public:
    static constexpr std::size_t kChannelCapacity = 128;

    TransferQueue();
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;

    [[nodiscard]] static std::shared_ptr<TransferQueue> create_shared();

    // The transfer ids claimed by the job runs in progress on this queue. Every attempt of a job
    // reuses the job's id, and the queue keeps finished transfers under it; a held id gives way
    // only when no run in progress owns it, so that two runs of one job at the same time are
    // refused. True when `id` was free and is the caller's now.
    [[nodiscard]] bool claim_run(const platform::Uuid& id);
    void release_run(const platform::Uuid& id);

    // Fails with Protocol "Transfer with ID {} already exists" when the id is held.
    [[nodiscard]] std::expected<platform::Uuid, QueueError> add_transfer(Transfer transfer);
    // Adds the transfer in place of any transfer held under its id, whatever that one's
    // status. For callers that reuse an id on purpose (the job executor builds every
    // attempt's transfer with the job's id) and keep concurrent users of it apart themselves.
    platform::Uuid replace_transfer(Transfer transfer);
    [[nodiscard]] std::optional<Transfer> get_transfer(const platform::Uuid& id) const;

    // Runs `op` (callable as std::expected<void, QueueError>(Transfer&)) on the stored
    // transfer under the write lock; publishes a TransferProgress when it changed
    // bytes_transferred; returns a copy of the updated transfer.
    template <typename Op>
    std::expected<Transfer, QueueError> update_transfer(const platform::Uuid& id, Op&& op) {
        std::optional<Transfer> copy;
        if (auto r = update_impl(id, OpRef(op), &copy); !r) return std::unexpected(std::move(r.error()));
        return std::move(*copy);
    }
    // As `update_transfer`, without the copy: a progress report through it costs no
    // heap allocation.
    template <typename Op>
    std::expected<void, QueueError> modify_transfer(const platform::Uuid& id, Op&& op) {
        return update_impl(id, OpRef(op), nullptr);
    }

    // Takes the transfer out of the map and marks it dead_letter with its own error
    // message, or "Max retries exceeded" when it has none.
    [[nodiscard]] std::expected<Transfer, QueueError> move_to_dead_letter(const platform::Uuid& id);

    [[nodiscard]] TransferStatusCounts status_counts() const;
    [[nodiscard]] TransferStats transfer_stats() const;

    // Number of running transfers once none runs, `timeout` has passed or `stop` is
    // requested (checking every 100 ms).
    [[nodiscard]] std::size_t wait_for_running(std::chrono::milliseconds timeout,
                                               std::stop_token stop = {}) const;

    void initiate_shutdown();
    [[nodiscard]] bool is_shutting_down() const { return shutdown_.load(); }
    // Waits until the shutdown is initiated, `timeout` passes or `stop` is requested;
    // true when shutting down.
    [[nodiscard]] bool wait_for_shutdown(std::chrono::milliseconds timeout, std::stop_token stop = {}) const;

    [[nodiscard]] ProgressReceiver subscribe();

  private:
    // A non-owning reference to the caller's operation (no allocation per update).
    class OpRef {
      public:
        template <typename F>
        explicit OpRef(F& f)
            : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
              call_([](void* o, Transfer& t) -> std::expected<void, QueueError> {
                  return (*static_cast<F*>(o))(t);
              }) {}
        std::expected<void, QueueError> operator()(Transfer& t) const { return call_(obj_, t); }

      private:
        void* obj_;
        std::expected<void, QueueError> (*call_)(void*, Transfer&);
    };

    std::expected<void, QueueError> update_impl(const platform::Uuid& id, OpRef op,
                                                std::optional<Transfer>* copy);
    std::size_t count_running() const;

    mutable std::shared_mutex mutex_;
    std::unordered_map<platform::Uuid, Transfer, platform::UuidHash> transfers_;
    std::mutex claims_mutex_;
    std::unordered_set<platform::Uuid, platform::UuidHash> claims_;
    BroadcastSender<TransferProgress> progress_tx_{kChannelCapacity};
    std::atomic<bool> shutdown_{false};
    mutable std::mutex shutdown_mutex_;
    mutable std::condition_variable_any shutdown_cv_;
};

}  // namespace kestrin::core
