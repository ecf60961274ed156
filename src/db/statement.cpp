/*
 * Wraps one prepared SQLite statement. prepare builds it, the bind overloads fill its ?n
 * placeholders, step or run drives it, and the column readers check each value's storage class
 * before converting it. SQLite failures become sqlite3_errmsg of the owning connection; mapping
 * failures become a text naming the column's index and name.
 */
#include "db/statement.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace kestrin::db {
namespace {

// Any storage code not listed, SQLITE_BLOB included, shows as "Blob".
std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_NULL:
            return "Null";
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        default:
            return "Blob";
    }
}

}  // namespace

std::expected<Statement, std::string> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The explicit size means the SQL need not end in NUL. Only the first statement in the text is
    // compiled, since the tail is not asked for.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // The handle owns the pointer before rc is checked, so the pointer is held on every return
    // path.
    StatementHandle handle(raw);
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(db)));
    // SQL that is only whitespace or a comment compiles with SQLITE_OK but gives no statement;
    // that case is refused here.
    if (!handle) return std::unexpected(std::string("empty SQL statement"));
    return Statement(db, std::move(handle));
}

int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(stmt_.get());
}

std::expected<void, std::string> Statement::bind_at(int index, std::nullopt_t) {
    if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return {};
}

std::expected<void, std::string> Statement::bind_at(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may point at a temporary that is
    // gone before step.
    if (sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    }
    return {};
}

std::expected<void, std::string> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) {
        return std::unexpected(std::string(sqlite3_errmsg(db_)));
    }
    return {};
}

std::expected<bool, std::string> Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

std::expected<void, std::string> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(std::move(more.error()));
        // Rows produced along the way are discarded; only SQLITE_DONE or an error ends the loop.
        if (!*more) return {};
    }
}

bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

std::expected<std::string, std::string> Statement::text(int col) const {
    // The type is checked first because sqlite3_column_text would otherwise convert an integer or
    // blob into text.
    if (sqlite3_column_type(stmt_.get(), col) != SQLITE_TEXT) return std::unexpected(type_error(col));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col));
    std::string value = data ? std::string(data, size) : std::string();
    if (!platform::is_valid_utf8(value)) {
        return std::unexpected(fmt::format("Invalid UTF-8 text at index: {}, name: {}", col,
                                           sqlite3_column_name(stmt_.get(), col)));
    }
    return value;
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text(int col) const {
    if (is_null(col)) return std::optional<std::string>{};
    auto value = text(col);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::string>(std::move(*value));
}

std::expected<bool, std::string> Statement::flag(int col) const {
    auto value = integer<std::int32_t>(col);
    if (!value) return std::unexpected(std::move(value.error()));
    // Any non-zero value within int32 range reads as true: 2 gives true, while 5000000000 fails as
    // out of range.
    return *value != 0;
}

std::expected<std::int64_t, std::string> Statement::raw_integer(int col) const {
    // A REAL such as 3.0 fails here instead of being truncated.
    if (sqlite3_column_type(stmt_.get(), col) != SQLITE_INTEGER) return std::unexpected(type_error(col));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), col));
}

std::string Statement::count_error(int given) const {
    return fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given,
                       parameter_count());
}

std::string Statement::type_error(int col) const {
    return fmt::format("Invalid column type {} at index: {}, name: {}",
                       type_name(sqlite3_column_type(stmt_.get(), col)), col,
                       sqlite3_column_name(stmt_.get(), col));
}

std::string Statement::range_error(int col, std::int64_t value) const {
    return fmt::format("Integer {} out of range at index: {}, name: {}", value, col,
                       sqlite3_column_name(stmt_.get(), col));
}

std::string Statement::too_large_error(std::uint64_t value) {
    return fmt::format("Integer {} is too large to be stored", value);
}

}  // namespace kestrin::db
