#pragma once
// Owners of the SQLite C handles.
#include <sqlite3.h>

#include <memory>

namespace kestrin::db {

struct ConnectionCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

// An open connection to agent.db. Opened without SQLite's per-connection mutex:
// one thread at a time uses it (share it only behind a mutex).
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

}  // namespace kestrin::db
