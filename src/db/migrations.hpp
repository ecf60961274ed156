#pragma once
// The schema of agent.db and the sequence that brings a file of any earlier
// layout up to date. There is no version number: the whole sequence runs at
// every opening and changes nothing on an up-to-date file.
#include <sqlite3.h>

#include <expected>
#include <string>

namespace kestrin::db::migrations {

// Runs the sequence on `conn`; the error is SQLite's text of the step that
// stopped it (the steps before it stay applied).
[[nodiscard]] std::expected<void, std::string> run_migrations(sqlite3* conn);

}  // namespace kestrin::db::migrations
