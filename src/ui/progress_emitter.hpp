#pragma once
// The page's events about transfers: one thread listens to the queue's update channel and
// turns each update into `transfer:progress` and, for a finished transfer, `transfer:complete`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/queue.hpp"
#include "platform/stoppable_thread.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui {

inline constexpr std::string_view kTransferProgressEvent = "transfer:progress";
inline constexpr std::string_view kTransferCompleteEvent = "transfer:complete";
inline constexpr std::string_view kUpdateCheckRequestedEvent = "update:check_requested";
inline constexpr std::string_view kUpdateDownloadRequestedEvent = "update:download_requested";
inline constexpr std::string_view kUpdateApplyRequestedEvent = "update:apply_requested";

struct TransferProgressPayload {
    std::string id;
    std::uint64_t bytes_transferred = 0;
    std::optional<std::uint64_t> bytes_total;
    double percent = 0.0;  // transferred / total * 100, neither clamped nor rounded; 0 without a total
    std::string status;    // "queued" ... "dead_letter"

    [[nodiscard]] static TransferProgressPayload make(const platform::Uuid& id,
                                                      std::uint64_t bytes_transferred,
                                                      std::optional<std::uint64_t> bytes_total,
                                                      core::TransferStatus status);
};

struct TransferCompletePayload {
    std::string id;
    bool success = false;
    std::optional<std::string> error_message;
    std::string timestamp;  // when the payload was built, RFC 3339 UTC

    [[nodiscard]] static TransferCompletePayload make(const platform::Uuid& id, bool success,
                                                      std::optional<std::string> error_message,
                                                      std::chrono::system_clock::time_point now);
};

[[nodiscard]] nlohmann::ordered_json to_json(const TransferProgressPayload& payload);
[[nodiscard]] nlohmann::ordered_json to_json(const TransferCompletePayload& payload);
// The compact text of to_json(payload), written directly: the emitter writes one per 8 KiB chunk.
[[nodiscard]] std::string payload_text(const TransferProgressPayload& payload);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// How long a transfer last seen unfinished may have ended before the emitter looks again.
inline constexpr std::chrono::milliseconds kEndCheckInterval{100};

// The emitter's loop until the channel closes or `stop` is requested: each update of a
// transfer still in the queue is forwarded in channel order; a lag is logged with its count.
// Each transfer that ends completed or failed while the loop runs gets one transfer:complete,
// also when no update follows its end (it is then found within about `end_check`).
void run_progress_emitter(AppHandle& app, core::ProgressReceiver receiver, const core::TransferQueue& queue,
                          const Clock& clock, std::stop_token stop,
                          std::chrono::milliseconds end_check = kEndCheckInterval);

// The running emitter, a part of the agent session; destroying it stops the thread and waits
// for the update in hand to be forwarded.
class ProgressEmitter {
  public:
    explicit ProgressEmitter(platform::StoppableThread thread) : thread_(std::move(thread)) {}
    ProgressEmitter(ProgressEmitter&&) = default;
    ProgressEmitter& operator=(ProgressEmitter&&) = default;
    ~ProgressEmitter() = default;

    void request_stop() { thread_.request_stop(); }
    // Stops the thread and waits for it until `deadline`; false when it still runs then.
    bool release(std::chrono::steady_clock::time_point deadline) { return thread_.release(deadline); }
    // Stops the thread and joins it.
    void stop() { thread_.join(); }

  private:
    platform::StoppableThread thread_;
};

// Subscribes to the queue's channel on the caller's thread (no later update is missed), then
// starts the emitter's own thread. `clock` stamps the complete events (system clock if empty).
// The application and the queue are borrowed: their owners keep them until the emitter stopped.
[[nodiscard]] ProgressEmitter start_progress_emitter(AppHandle& app, core::TransferQueue& queue,
                                                     Clock clock = {},
                                                     std::chrono::milliseconds end_check = kEndCheckInterval);

}  // namespace kestrin::ui
