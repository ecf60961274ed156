/*
 * Reads and writes single rows of the settings table through Statement, and decides which stored
 * texts count as a switched-on flag.
 */
#include "db/settings_store.hpp"

#include "db/statement.hpp"

namespace kestrin::db {
namespace {

constexpr std::string_view kReadSql = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kWriteSql = "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";

}  // namespace

std::optional<std::string> read_setting(sqlite3* db, std::string_view key) {
    auto stmt = Statement::prepare(db, kReadSql);
    if (!stmt || !stmt->bind(key)) return std::nullopt;
    auto row = stmt->step();
    // A step that fails and a query that finds no row both read as no value.
    if (!row || !*row) return std::nullopt;
    auto value = stmt->text(0);
    // A value that is not text, or is not valid UTF-8, also reads as absent.
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::expected<void, std::string> write_setting(sqlite3* db, std::string_view key, std::string_view value) {
    return execute(db, kWriteSql, key, value);
}

bool setting_is_on(std::string_view value) {
    if (value == "1") return true;
    constexpr std::string_view kTrue = "true";
    // Only a four-byte text can match "true". The loop then lowers ASCII capitals one at a time,
    // so "TrUe" passes while "true " already fails on its length.
    if (value.size() != kTrue.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kTrue[i]) return false;
    }
    return true;
}

}  // namespace kestrin::db
