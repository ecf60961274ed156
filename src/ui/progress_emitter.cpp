#include "ui/progress_emitter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "ui/records.hpp"

namespace kestrin::ui {
namespace {

auto logger() {
    return log::get("kestrin_agent::ui::events");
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
};

void forward(AppHandle& app, const core::TransferProgress& update,
             const std::optional<core::Transfer>& transfer, const Clock& clock) {
    if (!transfer) return;  // no longer in the queue: dropped without a word
    const auto progress = TransferProgressPayload::make(update.transfer_id, update.bytes_transferred,
                                                        update.bytes_total, transfer->status);
    emit_logged(app, kTransferProgressEvent, payload_text(progress), "Failed to emit progress event: {}");

    const bool completed = transfer->status == core::TransferStatus::completed;
    if (!completed && transfer->status != core::TransferStatus::failed) return;
    auto error = completed ? std::nullopt : transfer->error_message;
    const auto done = TransferCompletePayload::make(update.transfer_id, completed, std::move(error), clock());
    emit_logged(app, kTransferCompleteEvent, answer_text(to_json(done)), "Failed to emit complete event: {}");
}

// Forwards the updates taken from the channel, in their order. Every one of them was
// published before the lookups are made, so one lookup per transfer serves the whole batch
// exactly as one lookup per update made at that same moment would; the queue's lock is then
// taken once per batch instead of once per 8 KiB chunk of a running copy.
void forward_batch(AppHandle& app, std::vector<core::TransferProgress>& batch,
                   const core::TransferQueue& queue, const Clock& clock, std::vector<Lookup>& lookups) {
    lookups.clear();
    for (const auto& update : batch) {
        const auto known = std::find_if(lookups.begin(), lookups.end(),
                                        [&](const Lookup& l) { return l.id == update.transfer_id; });
        if (known == lookups.end())
            lookups.push_back({update.transfer_id, queue.get_transfer(update.transfer_id)});
    }
    for (const auto& update : batch) {
        const auto found = std::find_if(lookups.begin(), lookups.end(),
                                        [&](const Lookup& l) { return l.id == update.transfer_id; });
        forward(app, update, found->transfer, clock);
    }
    batch.clear();
}

void forward_updates(AppHandle& app, std::vector<core::TransferProgress>& batch,
                     const core::TransferQueue& queue, const Clock& clock, std::vector<Lookup>& lookups,
                     spdlog::logger& log) {
    // One update per 8 KiB chunk: the id's text is built only when the line is written.
    if (log.should_log(spdlog::level::debug)) {
        for (const auto& u : batch)
            log.debug("Received progress update for transfer {}: {} bytes", u.transfer_id.to_string(),
                      u.bytes_transferred);
    }
    forward_batch(app, batch, queue, clock, lookups);
}

// While updates stream in, the emitter takes them in batches with a short pause before each
// batch instead of waiting on the channel: a waiting receiver has to be woken by every send,
// and a lookup made right after a wake-up finds the sender still holding the queue's lock, so
// at one update per 8 KiB chunk of a fast local copy both would cost the copying thread more
// than the copy. The pause is far shorter than the time the channel's 128 updates take to
// fill; an idle channel is waited on as usual, so a quiet emitter costs nothing.
void settle() {
    constexpr auto kSettle = std::chrono::microseconds(50);
    std::this_thread::sleep_for(kSettle);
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
                          const Clock& clock, std::stop_token stop) {
    constexpr std::size_t kBatch = core::TransferQueue::kChannelCapacity;
    const auto log = logger();
    log->debug("Progress emitter task started");
    std::vector<core::TransferProgress> batch;
    std::vector<Lookup> lookups;
    batch.reserve(kBatch);
    for (;;) {
        // `batch` may already hold the one update that a waiting receive returned.
        auto taken = receiver.try_recv_many(batch, kBatch - batch.size());
        const bool full = batch.size() == kBatch;
        if (!batch.empty()) forward_updates(app, batch, queue, clock, lookups, *log);
        if (stop.stop_requested()) break;  // a steady stream never leaves the channel empty
        if (taken) {
            if (!full) settle();
            continue;
        }
        auto failure = taken.error();
        if (failure.kind == core::RecvError::Kind::Empty) {
            auto next = receiver.recv(stop);
            if (next) {
                batch.push_back(*next);
                settle();
                continue;
            }
            failure = next.error();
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

ProgressEmitter start_progress_emitter(std::shared_ptr<AppHandle> app,
                                       std::shared_ptr<core::TransferQueue> queue, Clock clock) {
    logger()->info("Starting transfer progress emitter");
    auto receiver = queue->subscribe();
    if (!clock) clock = [] { return std::chrono::system_clock::now(); };
    std::jthread thread([app = std::move(app), queue = std::move(queue), receiver = std::move(receiver),
                         clock = std::move(clock)](std::stop_token stop) mutable {
        try {
            run_progress_emitter(*app, std::move(receiver), *queue, clock, std::move(stop));
        } catch (const std::exception& e) {
            logger()->error("Progress emitter failed: {}", e.what());
        }
    });
    logger()->info("Transfer progress emitter started");
    return ProgressEmitter(std::move(thread));
}

}  // namespace kestrin::ui
