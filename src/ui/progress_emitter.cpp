#include "ui/progress_emitter.hpp"

#include <exception>
#include <utility>

#include "platform/log.hpp"
#include "platform/time.hpp"
#include "ui/records.hpp"

namespace kestrin::ui {
namespace {

auto logger() {
    return log::get("kestrin_agent::ui::events");
}

// The shell's emit reports a failure by throwing; the loop logs it and goes on.
void emit_logged(AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload,
                 std::string_view failure_line) {
    try {
        app.emit(event, answer_text(payload));
    } catch (const std::exception& e) {
        logger()->error(fmt::runtime(failure_line), e.what());
    } catch (...) {
        logger()->error(fmt::runtime(failure_line), "unknown error");
    }
}

void forward(AppHandle& app, const core::TransferProgress& update, const core::TransferQueue& queue,
             const Clock& clock) {
    const auto transfer = queue.get_transfer(update.transfer_id);
    if (!transfer) return;
    const auto progress = TransferProgressPayload::make(update.transfer_id, update.bytes_transferred,
                                                        update.bytes_total, transfer->status);
    emit_logged(app, kTransferProgressEvent, to_json(progress), "Failed to emit progress event: {}");

    const bool completed = transfer->status == core::TransferStatus::completed;
    if (!completed && transfer->status != core::TransferStatus::failed) return;
    auto error = completed ? std::nullopt : transfer->error_message;
    const auto done = TransferCompletePayload::make(update.transfer_id, completed, std::move(error), clock());
    emit_logged(app, kTransferCompleteEvent, to_json(done), "Failed to emit complete event: {}");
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
    out["bytes_total"] =
        p.bytes_total ? nlohmann::ordered_json(*p.bytes_total) : nlohmann::ordered_json(nullptr);
    out["percent"] = p.percent;
    out["status"] = p.status;
    return out;
}

nlohmann::ordered_json to_json(const TransferCompletePayload& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = p.id;
    out["success"] = p.success;
    out["error_message"] =
        p.error_message ? nlohmann::ordered_json(*p.error_message) : nlohmann::ordered_json(nullptr);
    out["timestamp"] = p.timestamp;
    return out;
}

void run_progress_emitter(AppHandle& app, core::ProgressReceiver receiver, const core::TransferQueue& queue,
                          const Clock& clock, std::stop_token stop) {
    const auto log = logger();
    log->debug("Progress emitter task started");
    for (;;) {
        auto next = receiver.recv(stop);
        if (next) {
            // One update per 8 KiB chunk: the id's text is built only when the line is written.
            if (log->should_log(spdlog::level::debug)) {
                log->debug("Received progress update for transfer {}: {} bytes",
                           next->transfer_id.to_string(), next->bytes_transferred);
            }
            forward(app, *next, queue, clock);
            continue;
        }
        switch (next.error().kind) {
            case core::RecvError::Kind::Lagged:
                log->error("Progress receiver lagged, skipped {} messages", next.error().missed);
                continue;
            case core::RecvError::Kind::Closed:
                log->error("Progress receiver channel closed");
                log->debug("Progress emitter task ended");
                return;
            case core::RecvError::Kind::Stopped:
            case core::RecvError::Kind::Empty:
                log->debug("Progress emitter task ended");
                return;
        }
    }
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
