#pragma once
// The rows of the `transfers` table: the one place that reads and writes them. Every
// operation runs on the caller's connection in autocommit mode and logs nothing.
#include <sqlite3.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer.hpp"

namespace kestrin::db {

// Every row, newest first by the time created_at names (RFC 3339, any offset), to the
// millisecond; rows of the same millisecond newest created_at text first, and rows whose time
// cannot be read last. One unreadable row fails the whole list.
// Errors: "Failed to prepare query: {}", "Failed to query transfers: {}",
// "Failed to collect transfers: {}".
[[nodiscard]] std::expected<std::vector<core::TransferRecord>, std::string> list_transfers(sqlite3* conn);

// The same rows in the same order, each handed to `take` as it is read and dropped after, so that
// a caller writing them out holds one row at a time. The errors of list_transfers; after an
// error the rows already taken are the caller's to discard.
[[nodiscard]] std::expected<void, std::string> for_each_transfer(
    sqlite3* conn, const std::function<void(const core::TransferRecord&)>& take);

// Stores a new row with the record's fields up to encryption_enabled; the bandwidth
// limit and the checkpoint take the table's defaults. The error is SQLite's message.
[[nodiscard]] std::expected<void, std::string> insert_transfer(sqlite3* conn,
                                                               const core::TransferRecord& record);

// Removes a row; an unknown id is no error. The error is SQLite's message.
[[nodiscard]] std::expected<void, std::string> delete_transfer(sqlite3* conn, std::string_view id);

// Sets a row's status. The error is SQLite's message.
[[nodiscard]] std::expected<void, std::string> set_transfer_status(sqlite3* conn, std::string_view id,
                                                                   std::string_view status);

// Sets a row's status with the time it ended and why. The error is SQLite's message.
[[nodiscard]] std::expected<void, std::string> finish_transfer(sqlite3* conn, std::string_view id,
                                                               std::string_view status,
                                                               std::string_view completed_at,
                                                               std::string_view error_message);

}  // namespace kestrin::db
