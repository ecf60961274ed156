#pragma once
// One transfer as the queue holds it, its status machine, the flat record of it,
// and the two error types of the transfer engine.
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/compression_config.hpp"
#include "platform/os_error.hpp"
#include "platform/uuid.hpp"

namespace kestrin::core {

// The numeric value is the order below.
enum class TransferStatus : std::uint8_t {
    queued = 0,
    running = 1,
    paused = 2,
    completed = 3,
    failed = 4,
    dead_letter = 5,
};

// "queued", "running", "paused", "completed", "failed", "dead_letter".
[[nodiscard]] std::string_view status_text(TransferStatus status);
[[nodiscard]] std::string to_string(TransferStatus status);
// The status whose text equals `text` exactly; any other text reads as queued.
[[nodiscard]] TransferStatus transfer_status_from_text(std::string_view text);

// The text of an operating-system error as the agent shows it:
// "No such file or directory (os error 2)".
using platform::os_error_text;

// Error of the queue and of the status operations.
class QueueError {
  public:
    enum class Kind : std::uint8_t {
        Io,
        Database,
        Protocol,
        NotFound,
        InvalidState,
        ChecksumMismatch,
        Cancelled,
        Compression
    };

    [[nodiscard]] static QueueError io(const std::error_code& ec);
    [[nodiscard]] static QueueError io(std::string os_text);
    [[nodiscard]] static QueueError database(std::string text);
    [[nodiscard]] static QueueError protocol(std::string text);
    [[nodiscard]] static QueueError not_found(const platform::Uuid& id);
    [[nodiscard]] static QueueError invalid_state(TransferStatus current);
    [[nodiscard]] static QueueError checksum_mismatch(std::string expected, std::string actual);
    [[nodiscard]] static QueueError cancelled();
    [[nodiscard]] static QueueError compression(std::string text);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The payload: the OS text, the text, the id, the status text, or the expected checksum.
    [[nodiscard]] const std::string& detail() const { return detail_; }
    // The actual checksum of ChecksumMismatch; empty otherwise.
    [[nodiscard]] const std::string& actual() const { return actual_; }
    // "I/O error: {}", "Database error: {}", "Protocol error: {}", "Transfer not found: {}",
    // "Invalid state for operation: current state is {}", "Checksum mismatch: expected {}, got {}",
    // "Transfer cancelled", "Compression error: {}".
    [[nodiscard]] std::string message() const;

    friend bool operator==(const QueueError&, const QueueError&) = default;

  private:
    QueueError(Kind kind, std::string detail, std::string actual = {})
        : kind_(kind), detail_(std::move(detail)), actual_(std::move(actual)) {}
    Kind kind_;
    std::string detail_;
    std::string actual_;
};

// Error of every protocol handler.
class ProtocolError {
  public:
    enum class Kind : std::uint8_t {
        SourceNotFound,
        DestinationInvalid,
        Io,
        ChecksumMismatch,
        TransferFailed
    };

    [[nodiscard]] static ProtocolError source_not_found(std::string path);
    [[nodiscard]] static ProtocolError destination_invalid(std::string text);
    [[nodiscard]] static ProtocolError io(const std::error_code& ec);
    // An I/O error whose text is already written (e.g. "failed to write whole buffer").
    [[nodiscard]] static ProtocolError io(std::string os_text);
    [[nodiscard]] static ProtocolError checksum_mismatch(std::string expected, std::string actual);
    [[nodiscard]] static ProtocolError transfer_failed(std::string text);
    // The detail is the agent's own words (paths, names, numbers) followed by `cause`,
    // a description that came from outside: a server's reply, a library's or the
    // operating system's text. Only the cause is read to judge a retry; an empty
    // cause makes the error lasting.
    [[nodiscard]] static ProtocolError io(std::string own_words, std::string_view cause);
    [[nodiscard]] static ProtocolError transfer_failed(std::string own_words, std::string_view cause);
    // A failure in the agent's own words that another attempt may mend (a server that kept
    // other bytes than were sent), whatever the words.
    [[nodiscard]] static ProtocolError temporary_transfer_failure(std::string text);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] const std::string& actual() const { return actual_; }
    // The part of the detail that came from outside. The whole detail where it was
    // given in one piece; empty for a missing source, an invalid destination and a
    // checksum mismatch, which another attempt cannot mend.
    [[nodiscard]] std::string_view cause() const { return std::string_view(detail_).substr(cause_start_); }
    // Set where the agent knows the failure to be temporary.
    [[nodiscard]] bool temporary() const { return temporary_; }
    // "Source file not found: {}", "Destination path invalid: {}", "IO error: {}",
    // "Checksum mismatch: expected {}, got {}", "Transfer failed: {}".
    [[nodiscard]] std::string message() const;

    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

  private:
    ProtocolError(Kind kind, std::string detail, std::string actual = {}, std::size_t cause_start = 0)
        : kind_(kind), detail_(std::move(detail)), actual_(std::move(actual)), cause_start_(cause_start) {}
    Kind kind_;
    std::string detail_;
    std::string actual_;
    std::size_t cause_start_;
    bool temporary_ = false;
};

// The argument of the desktop program's create-transfer command.
struct CreateTransferRequest {
    std::string source;
    std::string destination;
    std::string protocol;
    bool compress = false;
    std::optional<CompressionConfig> compression_config;

    // Keys matched exactly, other keys ignored; `source`, `destination`, `protocol`
    // required; `compress` optional (null rejected); `compression_config` optional
    // (null = none). The error is the JSON reader's message, e.g. "missing field `source`".
    [[nodiscard]] static std::expected<CreateTransferRequest, std::string> from_json(
        const nlohmann::json& value);
};

struct TransferRecord;

inline constexpr std::uint64_t kUnlimitedBandwidth = std::numeric_limits<std::uint64_t>::max();

struct Transfer {
    platform::Uuid id;
    std::string source;
    std::string destination;
    std::string protocol;
    TransferStatus status = TransferStatus::queued;
    std::uint64_t bytes_total = 0;  // 0: no size was given
    std::uint64_t bytes_transferred = 0;
    std::string created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_message;
    std::optional<std::string> checksum;
    std::uint32_t retry_count = 0;
    std::uint64_t max_bandwidth = kUnlimitedBandwidth;  // bytes per second
    std::optional<std::uint64_t> checkpoint_offset;
    bool encryption_enabled = false;
    bool compress = false;
    std::optional<CompressionConfig> compression_config;

    // A new queued transfer with a random v4 id, created now, every other field at its default.
    [[nodiscard]] static Transfer create(std::string source, std::string destination, std::string protocol);
    // compress and compression_config are taken only when the request's compress is true.
    [[nodiscard]] static Transfer from_request(const CreateTransferRequest& request);
    // Never fails: an id that is not a UUID gives a fresh random id.
    [[nodiscard]] static Transfer from_record(TransferRecord record);

    // Status operations; on a status that does not accept them they change nothing
    // and return InvalidState with the current status text.
    [[nodiscard]] std::expected<void, QueueError> start();                    // queued -> running
    [[nodiscard]] std::expected<void, QueueError> pause();                    // running -> paused
    [[nodiscard]] std::expected<void, QueueError> resume();                   // paused -> running
    [[nodiscard]] std::expected<void, QueueError> complete();                 // running -> completed
    [[nodiscard]] std::expected<void, QueueError> fail(std::string message);  // queued|running -> failed
    [[nodiscard]] std::expected<void, QueueError> cancel();  // queued|running|paused -> failed
    [[nodiscard]] std::expected<void, QueueError> mark_dead_letter(
        std::string message);  // any -> dead_letter

    [[nodiscard]] bool is_unlimited() const { return max_bandwidth == kUnlimitedBandwidth; }

    friend bool operator==(const Transfer&, const Transfer&) = default;
};

inline constexpr std::uint64_t kRecordChunkSize = 10485760;

// The flat view of a transfer that the IPC commands return and the `transfers` table holds.
struct TransferRecord {
    std::string id;
    std::string source;
    std::string destination;
    std::string protocol;
    TransferStatus status = TransferStatus::queued;
    std::optional<std::int64_t> bytes_total;
    std::optional<std::int64_t> bytes_transferred;
    std::string created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error_message;
    std::optional<std::string> checksum;
    std::int32_t retry_count = 0;
    bool encryption_enabled = false;
    std::uint32_t max_bandwidth_mbps = 0;
    std::uint64_t chunk_size = kRecordChunkSize;
    std::optional<std::int64_t> checkpoint_offset;

    [[nodiscard]] static TransferRecord from_transfer(Transfer transfer);

    friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

}  // namespace kestrin::core
