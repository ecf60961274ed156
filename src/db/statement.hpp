#pragma once
// A prepared statement with every value bound through placeholders, and strict
// column readers for the rows it returns. Errors are texts: SQLite's own
// message for SQLite failures, a description of the column for mapping failures.
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/handles.hpp"

namespace kestrin::db {

class Statement {
  public:
    // Compiles one SQL statement on `db`.
    [[nodiscard]] static std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql);

    // Binds the values to ?1 .. ?n in order; their number must equal the
    // statement's parameter count. An absent optional binds NULL, a bool 1 or 0.
    template <class... Args>
    [[nodiscard]] std::expected<void, std::string> bind(const Args&... args) {
        constexpr int given = static_cast<int>(sizeof...(Args));
        if (given != parameter_count()) return std::unexpected(count_error(given));
        int index = 0;
        std::expected<void, std::string> result;
        // Stops at the first value that cannot be bound.
        static_cast<void>(((result = bind_at(++index, args)) && ...));
        static_cast<void>(index);
        return result;
    }

    // Binds one value at a 1-based position (for lists of any length).
    [[nodiscard]] std::expected<void, std::string> bind_at(int index, std::nullopt_t);
    [[nodiscard]] std::expected<void, std::string> bind_at(int index, std::string_view value);
    [[nodiscard]] std::expected<void, std::string> bind_at(int index, const std::string& value) {
        return bind_at(index, std::string_view(value));
    }
    [[nodiscard]] std::expected<void, std::string> bind_at(int index, const char* value) {
        return bind_at(index, std::string_view(value));
    }
    [[nodiscard]] std::expected<void, std::string> bind_at(int index, bool value) {
        return bind_int64(index, value ? 1 : 0);
    }
    template <std::integral T>
    requires(!std::same_as<T, bool>)
        [[nodiscard]] std::expected<void, std::string> bind_at(int index, T value) {
        if (!std::in_range<std::int64_t>(value)) return std::unexpected(too_large_error(value));
        return bind_int64(index, static_cast<std::int64_t>(value));
    }
    template <class T>
    [[nodiscard]] std::expected<void, std::string> bind_at(int index, const std::optional<T>& value) {
        if (!value) return bind_at(index, std::nullopt);
        return bind_at(index, *value);
    }

    [[nodiscard]] int parameter_count() const;

    // One step: true when a row is ready, false when the statement has finished.
    [[nodiscard]] std::expected<bool, std::string> step();
    // Steps until the statement has finished.
    [[nodiscard]] std::expected<void, std::string> run();

    // Readers of the current row. A required reader fails unless the column
    // holds a value of the wanted kind: text that is valid UTF-8, or an integer
    // within the range of T. An optional reader also accepts NULL.
    [[nodiscard]] std::expected<std::string, std::string> text(int col) const;
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(int col) const;
    template <std::integral T>
    requires(!std::same_as<T, bool>) [[nodiscard]] std::expected<T, std::string> integer(int col) const {
        auto raw = raw_integer(col);
        if (!raw) return std::unexpected(std::move(raw.error()));
        if (!std::in_range<T>(*raw)) return std::unexpected(range_error(col, *raw));
        return static_cast<T>(*raw);
    }
    template <std::integral T>
    requires(!std::same_as<T, bool>)
        [[nodiscard]] std::expected<std::optional<T>, std::string> optional_integer(int col) const {
        if (is_null(col)) return std::optional<T>{};
        auto value = integer<T>(col);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional<T>(*value);
    }
    // A flag stored as a 32-bit integer: true when not 0.
    [[nodiscard]] std::expected<bool, std::string> flag(int col) const;
    [[nodiscard]] bool is_null(int col) const;

    [[nodiscard]] sqlite3_stmt* get() const { return stmt_.get(); }

  private:
    Statement(sqlite3* db, StatementHandle stmt) : db_(db), stmt_(std::move(stmt)) {}

    [[nodiscard]] std::expected<void, std::string> bind_int64(int index, std::int64_t value);
    [[nodiscard]] std::expected<std::int64_t, std::string> raw_integer(int col) const;
    [[nodiscard]] std::string count_error(int given) const;
    [[nodiscard]] std::string type_error(int col) const;
    [[nodiscard]] std::string range_error(int col, std::int64_t value) const;
    [[nodiscard]] static std::string too_large_error(std::uint64_t value);
    template <std::integral T>
    [[nodiscard]] static std::string too_large_error(T value) {
        return too_large_error(static_cast<std::uint64_t>(value));
    }

    sqlite3* db_;
    StatementHandle stmt_;
};

// The one way rows are mapped: fields are read one after another and the first
// error is kept; reads after it are skipped, so a row fails with its first fault.
class RowReader {
  public:
    template <class T>
    void required(std::expected<T, std::string> value, T& out) {
        if (error_) return;
        if (!value) {
            error_ = std::move(value.error());
            return;
        }
        out = std::move(*value);
    }
    // For fields a row may hold in any shape: a value of the wrong kind reads as
    // absent instead of failing the row.
    template <class T>
    [[nodiscard]] static std::optional<T> tolerant(std::expected<std::optional<T>, std::string> value) {
        return value ? std::move(*value) : std::nullopt;
    }
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  private:
    std::optional<std::string> error_;
};

// Prepares `sql`, binds `args` and runs it to the end (for statements without rows).
template <class... Args>
[[nodiscard]] std::expected<void, std::string> execute(sqlite3* db, std::string_view sql,
                                                       const Args&... args) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(args...); !bound) return bound;
    return stmt->run();
}

}  // namespace kestrin::db
