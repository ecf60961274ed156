/*
 * Keeps transfer records in the transfers table. Reads map each row strictly into a
 * core::TransferRecord, and writes bind record fields into fixed INSERT, UPDATE and DELETE
 * statements. The listing orders rows through kestrin_time_value, which for_each_transfer
 * registers on the connection before preparing the query. list_transfers gathers the same rows
 * into a vector. A row that fails to map stops the listing with its first fault, after the earlier
 * rows were already handed on.
 */
#include "db/transfer_store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "db/statement.hpp"
#include "platform/time.hpp"

namespace kestrin::db {
namespace {

using core::TransferRecord;

// Rows with equal instants, or with unreadable times, fall back to the raw created_at text, also
// newest first.
constexpr std::string_view kSelectTransfers =
    "SELECT id, source, destination, protocol, status, bytes_total, bytes_transferred, created_at, "
    "started_at, completed_at, error_message, checksum, retry_count, encryption_enabled, "
    "max_bandwidth_mbps, checkpoint_offset FROM transfers "
    "ORDER BY kestrin_time_value(created_at) DESC, created_at DESC";

// max_bandwidth_mbps and checkpoint_offset are not written here, so a new row takes whatever the
// table gives them.
constexpr std::string_view kInsertTransfer =
    "INSERT INTO transfers (id, source, destination, protocol, status, bytes_total, bytes_transferred, "
    "created_at, started_at, completed_at, error_message, checksum, retry_count, encryption_enabled) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

constexpr std::string_view kFinishTransfer =
    "UPDATE transfers SET status = ?1, completed_at = ?2, error_message = ?3 WHERE id = ?4";

// kestrin_time_value(text): the milliseconds since 1970 of an RFC 3339 time, or NULL. The page
// orders its list by the same value, so that the rows it gets first are its first rows whatever
// offset a time is written with; NULL (an unreadable time) sorts last.
void time_value(sqlite3_context* context, int, sqlite3_value** args) {
    // A SQL NULL gives a null pointer and so yields NULL, like unparsable text. The byte count is
    // read after the text, as SQLite requires.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    const auto at = text ? platform::parse_rfc3339(
                               std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0]))))
                         : std::nullopt;
    if (!at) {
        sqlite3_result_null(context);
        return;
    }
    // Flooring keeps times before 1970 in order: -1.5 ms becomes -2, not -1.
    sqlite3_result_int64(context,
                         std::chrono::floor<std::chrono::milliseconds>(at->time_since_epoch()).count());
}

std::expected<void, std::string> add_time_value(sqlite3* conn) {
    // DIRECTONLY keeps the function out of triggers, views and schema. Registering the same name
    // and argument count again replaces the earlier definition.
    const int rc = sqlite3_create_function_v2(conn, "kestrin_time_value", 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                              time_value, nullptr, nullptr, nullptr);
    // sqlite3_errstr gives the generic text of the code, not a message from the connection.
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errstr(rc)));
    return {};
}

std::expected<TransferRecord, std::string> read_row(const Statement& row) {
    TransferRecord r;
    std::string status;
    RowReader reader;
    reader.required(row.text(0), r.id);
    reader.required(row.text(1), r.source);
    reader.required(row.text(2), r.destination);
    reader.required(row.text(3), r.protocol);
    reader.required(row.text(4), status);
    // Sizes and the checkpoint may be NULL. retry_count, encryption_enabled and max_bandwidth_mbps
    // must be integers in range, so a negative bandwidth fails the row.
    reader.required(row.optional_integer<std::int64_t>(5), r.bytes_total);
    reader.required(row.optional_integer<std::int64_t>(6), r.bytes_transferred);
    reader.required(row.text(7), r.created_at);
    reader.required(row.optional_text(8), r.started_at);
    reader.required(row.optional_text(9), r.completed_at);
    reader.required(row.optional_text(10), r.error_message);
    reader.required(row.optional_text(11), r.checksum);
    reader.required(row.integer<std::int32_t>(12), r.retry_count);
    reader.required(row.flag(13), r.encryption_enabled);
    reader.required(row.integer<std::uint32_t>(14), r.max_bandwidth_mbps);
    reader.required(row.optional_integer<std::int64_t>(15), r.checkpoint_offset);
    if (reader.error()) return std::unexpected(*reader.error());
    // Status is read as plain text and converted only after every field has read cleanly, and the
    // conversion has no failure path here.
    r.status = core::transfer_status_from_text(status);
    // The chunk size is not stored; every record read gets core::kRecordChunkSize.
    r.chunk_size = core::kRecordChunkSize;
    return r;
}

}  // namespace

std::expected<void, std::string> for_each_transfer(sqlite3* conn,
                                                   const std::function<void(const TransferRecord&)>& take) {
    if (auto added = add_time_value(conn); !added)
        return std::unexpected(fmt::format("Failed to prepare query: {}", added.error()));
    auto stmt = Statement::prepare(conn, kSelectTransfers);
    if (!stmt) return std::unexpected(fmt::format("Failed to prepare query: {}", stmt.error()));
    // The query has no placeholders, so this only confirms that the parameter count is zero.
    if (auto bound = stmt->bind(); !bound)
        return std::unexpected(fmt::format("Failed to query transfers: {}", bound.error()));
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(fmt::format("Failed to collect transfers: {}", more.error()));
        if (!*more) return {};
        auto record = read_row(*stmt);
        if (!record) return std::unexpected(fmt::format("Failed to collect transfers: {}", record.error()));
        // take runs while the statement is still stepping, so each record reaches it before the
        // next row is read.
        take(*record);
    }
}

std::expected<std::vector<TransferRecord>, std::string> list_transfers(sqlite3* conn) {
    std::vector<TransferRecord> records;
    auto listed = for_each_transfer(conn, [&](const TransferRecord& r) { records.push_back(r); });
    if (!listed) return std::unexpected(std::move(listed.error()));
    return records;
}

std::expected<void, std::string> insert_transfer(sqlite3* conn, const TransferRecord& r) {
    return execute(conn, kInsertTransfer, r.id, r.source, r.destination, r.protocol,
                   core::status_text(r.status), r.bytes_total, r.bytes_transferred, r.created_at,
                   r.started_at, r.completed_at, r.error_message, r.checksum, r.retry_count,
                   r.encryption_enabled);
}

std::expected<void, std::string> delete_transfer(sqlite3* conn, std::string_view id) {
    return execute(conn, "DELETE FROM transfers WHERE id = ?1", id);
}

std::expected<void, std::string> set_transfer_status(sqlite3* conn, std::string_view id,
                                                     std::string_view status) {
    return execute(conn, "UPDATE transfers SET status = ?1 WHERE id = ?2", status, id);
}

std::expected<void, std::string> finish_transfer(sqlite3* conn, std::string_view id, std::string_view status,
                                                 std::string_view completed_at,
                                                 std::string_view error_message) {
    // Unlike set_transfer_status, this also sets completed_at and error_message; an empty
    // error_message is stored as empty text, not NULL.
    return execute(conn, kFinishTransfer, status, completed_at, error_message, id);
}

}  // namespace kestrin::db
