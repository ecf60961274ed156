#pragma once
// Small helpers for tests that look into agent.db with SQL of their own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::testing {

using SqlRow = std::vector<std::string>;

// Runs one query and returns its rows, every value as text ("NULL" for NULL).
inline std::vector<SqlRow> sql_rows(sqlite3* db, const std::string& sql) {
    std::vector<SqlRow> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db) << " in " << sql;
        return out;
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        SqlRow row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << "step failed: " << sqlite3_errmsg(db) << " in " << sql;
    sqlite3_finalize(stmt);
    return out;
}

// The first column of every row.
inline std::vector<std::string> sql_column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    for (auto& row : sql_rows(db, sql)) out.push_back(row.empty() ? "" : row[0]);
    return out;
}

// Runs statements that must succeed.
inline void sql_exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << "exec failed: " << (err ? err : "?") << " in " << sql;
    }
    sqlite3_free(err);
}

// Runs statements and returns SQLite's error text, or "" on success.
inline std::string sql_error(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    std::string out;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) out = err ? err : "?";
    sqlite3_free(err);
    return out;
}

}  // namespace kestrin::testing
