#include "ui/transfer_list_commands.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "ui/command_log.hpp"

namespace kestrin::ui {
namespace {

using core::TransferRecord;

constexpr std::string_view kSelectTransfers =
    "SELECT id, source, destination, protocol, status, bytes_total, bytes_transferred, created_at, "
    "started_at, completed_at, error_message, checksum, retry_count, encryption_enabled, "
    "max_bandwidth_mbps, checkpoint_offset FROM transfers ORDER BY created_at DESC";

constexpr std::string_view kInsertTransfer =
    "INSERT INTO transfers (id, source, destination, protocol, status, bytes_total, bytes_transferred, "
    "created_at, started_at, completed_at, error_message, checksum, retry_count, encryption_enabled) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

constexpr std::string_view kDeleteTransfer = "DELETE FROM transfers WHERE id = ?1";

// Assigns a column reader's value or hands its error on.
#define KESTRIN_READ(target, expr)                           \
    do {                                                     \
        auto value_ = (expr);                                \
        if (!value_) return std::unexpected(value_.error()); \
        (target) = std::move(*value_);                       \
    } while (false)

std::expected<TransferRecord, std::string> read_row(const db::Statement& row) {
    TransferRecord r;
    KESTRIN_READ(r.id, row.text(0));
    KESTRIN_READ(r.source, row.text(1));
    KESTRIN_READ(r.destination, row.text(2));
    KESTRIN_READ(r.protocol, row.text(3));
    std::string status;
    KESTRIN_READ(status, row.text(4));
    r.status = core::transfer_status_from_text(status);
    KESTRIN_READ(r.bytes_total, row.optional_integer<std::int64_t>(5));
    KESTRIN_READ(r.bytes_transferred, row.optional_integer<std::int64_t>(6));
    KESTRIN_READ(r.created_at, row.text(7));
    KESTRIN_READ(r.started_at, row.optional_text(8));
    KESTRIN_READ(r.completed_at, row.optional_text(9));
    KESTRIN_READ(r.error_message, row.optional_text(10));
    KESTRIN_READ(r.checksum, row.optional_text(11));
    KESTRIN_READ(r.retry_count, row.integer<std::int32_t>(12));
    KESTRIN_READ(r.encryption_enabled, row.flag(13));
    KESTRIN_READ(r.max_bandwidth_mbps, row.integer<std::uint32_t>(14));
    KESTRIN_READ(r.checkpoint_offset, row.optional_integer<std::int64_t>(15));
    r.chunk_size = core::kRecordChunkSize;
    return r;
}

#undef KESTRIN_READ

std::expected<void, std::string> insert_row(sqlite3* conn, const TransferRecord& r) {
    return db::execute(conn, kInsertTransfer, r.id, r.source, r.destination, r.protocol,
                       core::status_text(r.status), r.bytes_total, r.bytes_transferred, r.created_at,
                       r.started_at, r.completed_at, r.error_message, r.checksum, r.retry_count,
                       r.encryption_enabled);
}

}  // namespace

std::expected<std::vector<TransferRecord>, std::string> list_transfers(const AppState& /*state*/,
                                                                       const AppHandle& app) {
    commands_logger()->info("Listing all transfers");
    auto conn = db::get_connection(app.local_data_dir());
    if (!conn) return std::unexpected(fmt::format("Failed to get database connection: {}", conn.error()));
    auto stmt = db::Statement::prepare(conn->get(), kSelectTransfers);
    if (!stmt) return std::unexpected(fmt::format("Failed to prepare query: {}", stmt.error()));
    if (auto bound = stmt->bind(); !bound)
        return std::unexpected(fmt::format("Failed to query transfers: {}", bound.error()));
    std::vector<TransferRecord> records;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(fmt::format("Failed to collect transfers: {}", more.error()));
        if (!*more) break;
        auto record = read_row(*stmt);
        if (!record) return std::unexpected(fmt::format("Failed to collect transfers: {}", record.error()));
        records.push_back(std::move(*record));
    }
    commands_logger()->info("Retrieved {} transfers from database", records.size());
    return records;
}

std::expected<std::string, std::string> create_transfer(const AppState& state, const AppHandle& app,
                                                        const core::CreateTransferRequest& req) {
    commands_logger()->info("Creating transfer: {} -> {}", req.source, req.destination);
    core::Transfer transfer = core::Transfer::from_request(req);
    const TransferRecord record = TransferRecord::from_transfer(transfer);
    auto conn = db::get_connection(app.local_data_dir());
    if (!conn) return std::unexpected(fmt::format("Failed to get database connection: {}", conn.error()));
    if (auto stored = insert_row(conn->get(), record); !stored) {
        commands_logger()->error("Failed to insert transfer into database: {}", stored.error());
        return std::unexpected(fmt::format("Failed to save transfer: {}", stored.error()));
    }
    auto added = state.queue->add_transfer(std::move(transfer));
    if (!added) {
        (void)db::execute(conn->get(), kDeleteTransfer, record.id);
        const std::string why = added.error().message();
        commands_logger()->error("Failed to add transfer to queue: {}", why);
        return std::unexpected(fmt::format("Failed to add transfer to queue: {}", why));
    }
    commands_logger()->info("Transfer created successfully: {}", record.id);
    return record.id;
}

}  // namespace kestrin::ui
