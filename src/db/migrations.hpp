#pragma once
// The schema of agent.db and the sequence that brings a file of any earlier
// layout up to date. There is no version number: the whole sequence runs at
// every opening and changes nothing on an up-to-date file.
#include <sqlite3.h>

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace kestrin::db::migrations {

// Runs the sequence on `conn`; the error is SQLite's text of the step that
// stopped it (the steps before it stay applied).
[[nodiscard]] std::expected<void, std::string> run_migrations(sqlite3* conn);

// The agent's tables, each with the columns it has had in every layout of the file: those its
// CREATE statement names and no later step adds, in the order it names them.
using TableColumns = std::map<std::string, std::vector<std::string>, std::less<>>;
[[nodiscard]] std::expected<TableColumns, std::string> lasting_columns();

}  // namespace kestrin::db::migrations
