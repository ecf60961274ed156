/*
 * Implements the transfer model: status texts, the queue and protocol error types with their
 * factories and messages, parsing of the create-transfer JSON request, and conversion between
 * Transfer and its flat TransferRecord. Each status operation on Transfer checks the current
 * status, returns InvalidState through refuse when that status does not accept it, and otherwise
 * sets the new status and stamps the RFC 3339 time. ProtocolError factories record where the
 * outside cause starts within the detail, so cause() can hand retry judgement only that part.
 */
#include "core/transfer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "platform/time.hpp"

namespace kestrin::core {
namespace {

// Indexed by the numeric value of TransferStatus, so the order here must follow the enum's.
constexpr std::string_view kStatusTexts[] = {"queued",    "running", "paused",
                                             "completed", "failed",  "dead_letter"};

// Shared by the status operations, which return it before touching any field, so a refused call
// leaves the transfer unchanged.
std::expected<void, QueueError> refuse(TransferStatus current) {
    return std::unexpected(QueueError::invalid_state(current));
}

}  // namespace

std::string_view status_text(TransferStatus status) {
    const auto i = static_cast<std::size_t>(status);
    // A value outside the enum falls back to "queued" instead of reading past the table.
    return i < std::size(kStatusTexts) ? kStatusTexts[i] : kStatusTexts[0];
}

std::string to_string(TransferStatus status) {
    return std::string(status_text(status));
}

TransferStatus transfer_status_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kStatusTexts); ++i) {
        if (kStatusTexts[i] == text) return static_cast<TransferStatus>(i);
    }
    // Unknown text, the empty string included, reads as queued rather than failing.
    return TransferStatus::queued;
}

// QueueError

QueueError QueueError::io(const std::error_code& ec) {
    return {Kind::Io, os_error_text(ec)};
}
QueueError QueueError::io(std::string os_text) {
    return {Kind::Io, std::move(os_text)};
}
QueueError QueueError::database(std::string text) {
    return {Kind::Database, std::move(text)};
}
QueueError QueueError::protocol(std::string text) {
    return {Kind::Protocol, std::move(text)};
}
QueueError QueueError::not_found(const platform::Uuid& id) {
    return {Kind::NotFound, id.to_string()};
}
QueueError QueueError::invalid_state(TransferStatus current) {
    // The detail holds the status text, which message() places after "current state is".
    return {Kind::InvalidState, to_string(current)};
}
QueueError QueueError::checksum_mismatch(std::string expected, std::string actual) {
    return {Kind::ChecksumMismatch, std::move(expected), std::move(actual)};
}
QueueError QueueError::cancelled() {
    // Carries no detail; its message is fixed.
    return {Kind::Cancelled, {}};
}
QueueError QueueError::compression(std::string text) {
    return {Kind::Compression, std::move(text)};
}

std::string QueueError::message() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("I/O error: {}", detail_);
        case Kind::Database:
            return fmt::format("Database error: {}", detail_);
        case Kind::Protocol:
            return fmt::format("Protocol error: {}", detail_);
        case Kind::NotFound:
            return fmt::format("Transfer not found: {}", detail_);
        case Kind::InvalidState:
            return fmt::format("Invalid state for operation: current state is {}", detail_);
        case Kind::ChecksumMismatch:
            return fmt::format("Checksum mismatch: expected {}, got {}", detail_, actual_);
        case Kind::Cancelled:
            return "Transfer cancelled";
        case Kind::Compression:
            return fmt::format("Compression error: {}", detail_);
    }
    // Reached only for a kind value outside the enumerators; the bare detail is returned.
    return detail_;
}

// ProtocolError

ProtocolError ProtocolError::source_not_found(std::string path) {
    // A cause start at the end of the detail makes cause() empty, so the path's words can never
    // make this error temporary.
    const std::size_t end = path.size();
    return {Kind::SourceNotFound, std::move(path), {}, end};
}
ProtocolError ProtocolError::destination_invalid(std::string text) {
    // Same empty cause as a missing source.
    const std::size_t end = text.size();
    return {Kind::DestinationInvalid, std::move(text), {}, end};
}
ProtocolError ProtocolError::io(const std::error_code& ec) {
    // The cause start defaults to 0, so the whole OS text is the cause.
    return {Kind::Io, os_error_text(ec)};
}
ProtocolError ProtocolError::io(std::string os_text) {
    return {Kind::Io, std::move(os_text)};
}
ProtocolError ProtocolError::checksum_mismatch(std::string expected, std::string actual) {
    // The cause start is measured on the expected checksum alone, which fills the whole detail, so
    // cause() is empty.
    const std::size_t end = expected.size();
    return {Kind::ChecksumMismatch, std::move(expected), std::move(actual), end};
}
ProtocolError ProtocolError::transfer_failed(std::string text) {
    return {Kind::TransferFailed, std::move(text)};
}
ProtocolError ProtocolError::io(std::string own_words, std::string_view cause) {
    // The cause begins right after the own words; e.g. own words "upload of a.txt: " (17
    // characters) and cause "timeout" give detail "upload of a.txt: timeout" with cause()
    // "timeout". An empty cause leaves the start at the end, so cause() is empty.
    const std::size_t start = own_words.size();
    own_words.append(cause);
    return {Kind::Io, std::move(own_words), {}, start};
}
ProtocolError ProtocolError::transfer_failed(std::string own_words, std::string_view cause) {
    // Same split of own words and cause as the io overload above.
    const std::size_t start = own_words.size();
    own_words.append(cause);
    return {Kind::TransferFailed, std::move(own_words), {}, start};
}

ProtocolError ProtocolError::temporary_transfer_failure(std::string text) {
    // The cause is empty, so only the flag set below marks this failure as temporary.
    const std::size_t end = text.size();
    ProtocolError error{Kind::TransferFailed, std::move(text), {}, end};
    // Set after construction because the constructor takes no argument for it.
    error.temporary_ = true;
    return error;
}

std::string ProtocolError::message() const {
    switch (kind_) {
        case Kind::SourceNotFound:
            return fmt::format("Source file not found: {}", detail_);
        case Kind::DestinationInvalid:
            return fmt::format("Destination path invalid: {}", detail_);
        case Kind::Io:
            return fmt::format("IO error: {}", detail_);
        case Kind::ChecksumMismatch:
            return fmt::format("Checksum mismatch: expected {}, got {}", detail_, actual_);
        case Kind::TransferFailed:
            return fmt::format("Transfer failed: {}", detail_);
    }
    // Reached only for a kind value outside the enumerators.
    return detail_;
}

// CreateTransferRequest

std::expected<CreateTransferRequest, std::string> CreateTransferRequest::from_json(
    const nlohmann::json& value) {
    // Anything but an object fails before any field is read.
    if (!value.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct CreateTransferRequest", json_unexpected(value)));
    CreateTransferRequest req;
    struct Text {
        const char* key;
        std::string* out;
    };
    // Read in this order, so the first key that is missing or not a string is the one reported.
    for (const Text& t : {Text{"source", &req.source}, Text{"destination", &req.destination},
                          Text{"protocol", &req.protocol}}) {
        const auto it = value.find(t.key);
        if (it == value.end()) return std::unexpected(json_missing_field(t.key));
        auto s = read_json_string(*it);
        if (!s) return std::unexpected(s.error());
        *t.out = std::move(*s);
    }
    // A missing key keeps the default false; a present value must read as a bool, or its error is
    // returned.
    if (const auto it = value.find("compress"); it != value.end()) {
        auto b = read_json_bool(*it);
        if (!b) return std::unexpected(b.error());
        req.compress = *b;
    }
    // A null value is treated like a missing key and leaves the config empty.
    if (const auto it = value.find("compression_config"); it != value.end() && !it->is_null()) {
        auto c = CompressionConfig::from_json(*it);
        if (!c) return std::unexpected(c.error());
        req.compression_config = *c;
    }
    return req;
}

// Transfer

Transfer Transfer::create(std::string source, std::string destination, std::string protocol) {
    Transfer t;
    t.id = platform::Uuid::new_v4();
    t.source = std::move(source);
    t.destination = std::move(destination);
    t.protocol = std::move(protocol);
    t.created_at = platform::now_rfc3339();
    return t;
}

Transfer Transfer::from_request(const CreateTransferRequest& request) {
    Transfer t = create(request.source, request.destination, request.protocol);
    // The config is taken only with compress true, so a request that carries a config but has
    // compress false yields a transfer without one.
    if (request.compress) {
        t.compress = true;
        t.compression_config = request.compression_config;
    }
    return t;
}

Transfer Transfer::from_record(TransferRecord record) {
    Transfer t;
    // An id that does not parse gets a fresh random id instead of failing the conversion.
    t.id = platform::Uuid::parse(record.id).value_or(platform::Uuid::new_v4());
    t.source = std::move(record.source);
    t.destination = std::move(record.destination);
    t.protocol = std::move(record.protocol);
    t.status = record.status;
    // Stored counts are never negative; a negative one would be corrupt and reads as 0.
    t.bytes_total = static_cast<std::uint64_t>(std::max<std::int64_t>(record.bytes_total.value_or(0), 0));
    // Clamped at 0 the same way as bytes_total.
    t.bytes_transferred =
        static_cast<std::uint64_t>(std::max<std::int64_t>(record.bytes_transferred.value_or(0), 0));
    t.created_at = std::move(record.created_at);
    t.started_at = std::move(record.started_at);
    t.completed_at = std::move(record.completed_at);
    t.error_message = std::move(record.error_message);
    t.checksum = std::move(record.checksum);
    // A negative stored retry count likewise reads as 0.
    t.retry_count = static_cast<std::uint32_t>(std::max<std::int32_t>(record.retry_count, 0));
    t.encryption_enabled = record.encryption_enabled;
    // The record stores units of 1,000,000 bytes per second; e.g. 5 gives 5,000,000, and 0 means
    // unlimited. Even the largest stored value fits in 64 bits after the multiplication.
    t.max_bandwidth = record.max_bandwidth_mbps == 0
                          ? kUnlimitedBandwidth
                          : static_cast<std::uint64_t>(record.max_bandwidth_mbps) * 1'000'000ULL;
    // A missing offset stays missing; a negative one reads as 0.
    if (record.checkpoint_offset)
        t.checkpoint_offset =
            static_cast<std::uint64_t>(std::max<std::int64_t>(*record.checkpoint_offset, 0));
    return t;
}

std::expected<void, QueueError> Transfer::start() {
    if (status != TransferStatus::queued) return refuse(status);
    status = TransferStatus::running;
    started_at = platform::now_rfc3339();
    return {};
}

std::expected<void, QueueError> Transfer::pause() {
    if (status != TransferStatus::running) return refuse(status);
    status = TransferStatus::paused;
    return {};
}

std::expected<void, QueueError> Transfer::resume() {
    if (status != TransferStatus::paused) return refuse(status);
    status = TransferStatus::running;
    return {};
}

std::expected<void, QueueError> Transfer::complete() {
    if (status != TransferStatus::running) return refuse(status);
    status = TransferStatus::completed;
    completed_at = platform::now_rfc3339();
    return {};
}

std::expected<void, QueueError> Transfer::fail(std::string message) {
    // A paused transfer is refused here, although cancel accepts one.
    if (status != TransferStatus::queued && status != TransferStatus::running) return refuse(status);
    status = TransferStatus::failed;
    error_message = std::move(message);
    completed_at = platform::now_rfc3339();
    return {};
}

std::expected<void, QueueError> Transfer::cancel() {
    if (status != TransferStatus::queued && status != TransferStatus::running &&
        status != TransferStatus::paused)
        return refuse(status);
    // Cancellation is stored as failed with a fixed message, not as a status of its own.
    status = TransferStatus::failed;
    error_message = "Transfer cancelled";
    completed_at = platform::now_rfc3339();
    return {};
}

std::expected<void, QueueError> Transfer::mark_dead_letter(std::string message) {
    // No status check: any current status, completed or dead_letter included, is overwritten, so
    // this never returns an error.
    status = TransferStatus::dead_letter;
    error_message = std::move(message);
    completed_at = platform::now_rfc3339();
    return {};
}

// TransferRecord

TransferRecord TransferRecord::from_transfer(Transfer t) {
    TransferRecord r;
    r.id = t.id.to_string();
    r.source = std::move(t.source);
    r.destination = std::move(t.destination);
    r.protocol = std::move(t.protocol);
    r.status = t.status;
    r.bytes_total = static_cast<std::int64_t>(t.bytes_total);
    r.bytes_transferred = static_cast<std::int64_t>(t.bytes_transferred);
    r.created_at = std::move(t.created_at);
    r.started_at = std::move(t.started_at);
    r.completed_at = std::move(t.completed_at);
    r.error_message = std::move(t.error_message);
    r.checksum = std::move(t.checksum);
    r.retry_count = static_cast<std::int32_t>(t.retry_count);
    r.encryption_enabled = t.encryption_enabled;
    // Rounded down to whole units of 1,000,000 bytes per second and capped at UINT32_MAX; e.g.
    // 2,500,000 stores 2, which from_record reads back as 2,000,000.
    r.max_bandwidth_mbps =
        t.is_unlimited()
            ? 0
            : static_cast<std::uint32_t>(std::min<std::uint64_t>(t.max_bandwidth / 1'000'000ULL, UINT32_MAX));
    // Always the fixed chunk size, since a Transfer has no field for it.
    r.chunk_size = kRecordChunkSize;
    if (t.checkpoint_offset) r.checkpoint_offset = static_cast<std::int64_t>(*t.checkpoint_offset);
    return r;
}

}  // namespace kestrin::core
