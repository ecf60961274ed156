#pragma once
// The rows of the `settings` table (key, value): the one place that reads and writes
// them, and the one rule by which a stored text counts as a switched-on flag.
#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::db {

// The value of `key`; nothing when it has no row or the query fails (not reported).
[[nodiscard]] std::optional<std::string> read_setting(sqlite3* db, std::string_view key);

// Inserts or replaces the row of `key`. The error is the database's message.
[[nodiscard]] std::expected<void, std::string> write_setting(sqlite3* db, std::string_view key,
                                                             std::string_view value);

// "1", or "true" in any letter case; everything else (" 1", "yes", "0") is off.
[[nodiscard]] bool setting_is_on(std::string_view value);

// A flag written as the table stores it.
[[nodiscard]] inline std::string_view flag_text(bool on) {
    return on ? "1" : "0";
}

}  // namespace kestrin::db
