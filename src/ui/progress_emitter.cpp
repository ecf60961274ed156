#include "ui/progress_emitter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/interruptible_sleep.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/time.hpp"
#include "ui/records.hpp"

namespace kestrin::ui {
namespace {

auto logger() {
    return log::get(log::target::kUiEvents);
}

// The shell's emit reports a failure by throwing; the loop logs it and goes on.
void emit_logged(AppHandle& app, std::string_view event, std::string payload, std::string_view failure_line) {
    try {
        app.emit(event, std::move(payload));
    } catch (const std::exception& e) {
        logger()->error(fmt::runtime(failure_line), e.what());
    } catch (...) {
        logger()->error(fmt::runtime(failure_line), "unknown error");
    }
}

// What the queue holds of one transfer, looked up once for a batch of its updates.
struct Lookup {
    platform::Uuid id;
    std::optional<core::Transfer> transfer;
    std::size_t last = 0;  // index of the transfer's last update in the batch
};

bool is_finished(core::TransferStatus status) {
    return status == core::TransferStatus::completed || status == core::TransferStatus::failed;
}

void emit_progress(AppHandle& app, const platform::Uuid& id, std::uint64_t bytes_transferred,
                   std::optional<std::uint64_t> bytes_total, core::TransferStatus status) {
    const auto progress = TransferProgressPayload::make(id, bytes_transferred, bytes_total, status);
    try {
        app.emit_transfer_progress(progress.id, payload_text(progress));
    } catch (const std::exception& e) {
        logger()->error("Failed to emit progress event: {}", e.what());
    } catch (...) {
        logger()->error("Failed to emit progress event: {}", "unknown error");
    }
}

void emit_complete(AppHandle& app, const core::Transfer& transfer, const Clock& clock) {
    const bool completed = transfer.status == core::TransferStatus::completed;
    auto error = completed ? std::nullopt : transfer.error_message;
    const auto done = TransferCompletePayload::make(transfer.id, completed, std::move(error), clock());
    emit_logged(app, kTransferCompleteEvent, answer_text(to_json(done)), "Failed to emit complete event: {}");
}

// Tells each end of a transfer once. The queue publishes an update only when bytes move, and a
// copy is marked completed after its last progress report, so the update that shows a transfer
// running may be the last one it ever gets: a transfer last seen unfinished stays open and is
// looked up again while the channel is quiet (and now and then while it is busy). A transfer
// that was told ended and is seen unfinished again (a job's next attempt under the same id)
// is open again, and its own end is told once more.
class Ends {
  public:
    // Takes in the look-up that served a batch, after the transfer's updates in it were
    // forwarded: the transfer is open again, or its end is told now (once).
    void note_lookup(AppHandle& app, const Lookup& lookup, const Clock& clock) {
        if (!lookup.transfer) {
            states_.erase(lookup.id);
            return;
        }
        const core::Transfer& t = *lookup.transfer;
        if (!is_finished(t.status) && t.status != core::TransferStatus::dead_letter) {
            states_.insert_or_assign(lookup.id, State::open);
            return;
        }
        const auto it = states_.try_emplace(lookup.id, State::open).first;
        if (it->second == State::told) return;
        it->second = State::told;
        if (is_finished(t.status)) emit_complete(app, t, clock);
    }

    // Looks up the open transfers again; one found ended gets its progress, then its complete.
    void recheck(AppHandle& app, const core::TransferQueue& queue, const Clock& clock) {
        for (auto it = states_.begin(); it != states_.end();) {
            if (it->second != State::open) {
                ++it;
                continue;
            }
            const auto t = queue.get_transfer(it->first);
            if (!t) {
                it = states_.erase(it);
                continue;
            }
            if (is_finished(t->status) || t->status == core::TransferStatus::dead_letter) {
                const auto total = t->bytes_total == 0 ? std::nullopt : std::optional(t->bytes_total);
                emit_progress(app, t->id, t->bytes_transferred, total, t->status);
                if (is_finished(t->status)) emit_complete(app, *t, clock);
                it->second = State::told;
            }
            ++it;
        }
    }

    [[nodiscard]] bool any_open() const {
        return std::any_of(states_.begin(), states_.end(),
                           [](const auto& s) { return s.second == State::open; });
    }

  private:
    enum class State { open, told };
    std::unordered_map<platform::Uuid, State, platform::UuidHash> states_;
};

// Forwards the updates taken from the channel, in their order. Every one of them was
// published before the lookups are made, so one lookup per transfer serves the whole batch
// exactly as one lookup per update made at that same moment would; the queue's lock is then
// taken once per batch instead of once per 8 KiB chunk of a running copy. A finished
// transfer's complete follows the progress of its last update in the batch.
void forward_batch(AppHandle& app, std::vector<core::TransferProgress>& batch,
                   const core::TransferQueue& queue, const Clock& clock, std::vector<Lookup>& lookups,
                   Ends& ends) {
    lookups.clear();
    const auto lookup_of = [&](const platform::Uuid& id) {
        return std::find_if(lookups.begin(), lookups.end(), [&](const Lookup& l) { return l.id == id; });
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto known = lookup_of(batch[i].transfer_id);
        if (known == lookups.end()) {
            lookups.push_back({batch[i].transfer_id, queue.get_transfer(batch[i].transfer_id), i});
        } else {
            known->last = i;
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& update = batch[i];
        const auto found = lookup_of(update.transfer_id);
        // No longer in the queue: dropped without a word.
        if (found->transfer)
            emit_progress(app, update.transfer_id, update.bytes_transferred, update.bytes_total,
                          found->transfer->status);
        if (found->last == i) ends.note_lookup(app, *found, clock);
    }
    batch.clear();
}

void forward_updates(AppHandle& app, std::vector<core::TransferProgress>& batch,
                     const core::TransferQueue& queue, const Clock& clock, std::vector<Lookup>& lookups,
                     Ends& ends, spdlog::logger& log) {
    // One update per 8 KiB chunk: the id's text is built only when the line is written.
    if (log.should_log(spdlog::level::debug)) {
        for (const auto& u : batch)
            log.debug("Received progress update for transfer {}: {} bytes", u.transfer_id.to_string(),
                      u.bytes_transferred);
    }
    forward_batch(app, batch, queue, clock, lookups, ends);
}

// While updates stream in, the emitter takes them in batches with a short pause before each
// batch instead of waiting on the channel: a waiting receiver has to be woken by every send,
// and a lookup made right after a wake-up finds the sender still holding the queue's lock, so
// at one update per 8 KiB chunk of a fast local copy both would cost the copying thread more
// than the copy. The pause is far shorter than the time the channel's 128 updates take to
// fill; an idle channel is waited on as usual, so a quiet emitter costs nothing.
void pause_before_next_batch(const std::stop_token& stop) {
    constexpr auto kBatchPause = std::chrono::microseconds(50);
    (void)platform::interruptible_sleep_until(std::chrono::steady_clock::now() + kBatchPause, stop);
}

}  // namespace

TransferProgressPayload TransferProgressPayload::make(const platform::Uuid& id,
                                                      std::uint64_t bytes_transferred,
                                                      std::optional<std::uint64_t> bytes_total,
                                                      core::TransferStatus status) {
    TransferProgressPayload p;
    p.id = id.to_string();
    p.bytes_transferred = bytes_transferred;
    p.bytes_total = bytes_total;
    if (bytes_total && *bytes_total != 0) {
        p.percent = static_cast<double>(bytes_transferred) / static_cast<double>(*bytes_total) * 100.0;
    }
    p.status = std::string(core::status_text(status));
    return p;
}

TransferCompletePayload TransferCompletePayload::make(const platform::Uuid& id, bool success,
                                                      std::optional<std::string> error_message,
                                                      std::chrono::system_clock::time_point now) {
    return TransferCompletePayload{id.to_string(), success, std::move(error_message),
                                   platform::to_rfc3339(now)};
}

nlohmann::ordered_json to_json(const TransferProgressPayload& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = p.id;
    out["bytes_transferred"] = p.bytes_transferred;
    out["bytes_total"] = or_null(p.bytes_total);
    out["percent"] = p.percent;
    out["status"] = p.status;
    return out;
}

std::string payload_text(const TransferProgressPayload& p) {
    // The id is a UUID's text and the status one of six words: nothing in them needs escaping.
    // The percentage is written by the JSON library, as in to_json.
    const std::string total = p.bytes_total ? std::to_string(*p.bytes_total) : std::string("null");
    return fmt::format(R"({{"id":"{}","bytes_transferred":{},"bytes_total":{},"percent":{},"status":"{}"}})",
                       p.id, p.bytes_transferred, total, nlohmann::json(p.percent).dump(), p.status);
}

nlohmann::ordered_json to_json(const TransferCompletePayload& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = p.id;
    out["success"] = p.success;
    out["error_message"] = or_null(p.error_message);
    out["timestamp"] = p.timestamp;
    return out;
}

void run_progress_emitter(AppHandle& app, core::ProgressReceiver receiver, const core::TransferQueue& queue,
                          const Clock& clock, std::stop_token stop, std::chrono::milliseconds end_check) {
    constexpr std::size_t kBatch = core::TransferQueue::kChannelCapacity;
    const auto log = logger();
    log->debug("Progress emitter task started");
    std::vector<core::TransferProgress> batch;
    std::vector<Lookup> lookups;
    Ends ends;
    auto checked = std::chrono::steady_clock::now();
    const auto recheck = [&] {
        ends.recheck(app, queue, clock);
        checked = std::chrono::steady_clock::now();
    };
    batch.reserve(kBatch);
    for (;;) {
        // `batch` may already hold the one update that a waiting receive returned.
        auto taken = receiver.try_recv_many(batch, kBatch - batch.size());
        const bool full = batch.size() == kBatch;
        if (!batch.empty()) forward_updates(app, batch, queue, clock, lookups, ends, *log);
        if (stop.stop_requested()) break;  // a steady stream never leaves the channel empty
        if (taken) {
            if (std::chrono::steady_clock::now() - checked >= end_check) recheck();
            if (!full) pause_before_next_batch(stop);
            continue;
        }
        auto failure = taken.error();
        if (failure.kind == core::RecvError::Kind::Empty) {
            // A quiet channel with open transfers is waited on only until their next look-up.
            auto next = ends.any_open() ? receiver.recv_for(end_check, stop) : receiver.recv(stop);
            if (next) {
                batch.push_back(*next);
                pause_before_next_batch(stop);
                continue;
            }
            failure = next.error();
            if (failure.kind == core::RecvError::Kind::Empty) recheck();
        }
        if (failure.kind == core::RecvError::Kind::Lagged) {
            log->error("Progress receiver lagged, skipped {} messages", failure.missed);
            continue;
        }
        if (failure.kind == core::RecvError::Kind::Closed) log->error("Progress receiver channel closed");
        if (failure.kind != core::RecvError::Kind::Empty) break;
    }
    log->debug("Progress emitter task ended");
}

ProgressEmitter start_progress_emitter(AppHandle& app, core::TransferQueue& queue, Clock clock,
                                       std::chrono::milliseconds end_check) {
    logger()->info("Starting transfer progress emitter");
    auto receiver = queue.subscribe();
    if (!clock) clock = [] { return std::chrono::system_clock::now(); };
    platform::StoppableThread thread(
        "progress emitter",
        [&app, &queue, receiver = std::make_shared<core::ProgressReceiver>(std::move(receiver)),
         clock = std::move(clock), end_check](std::stop_token stop) {
            try {
                run_progress_emitter(app, std::move(*receiver), queue, clock, std::move(stop), end_check);
            } catch (const std::exception& e) {
                logger()->error("Progress emitter failed: {}", e.what());
            }
        });
    logger()->info("Transfer progress emitter started");
    return ProgressEmitter(std::move(thread));
}

}  // namespace kestrin::ui
