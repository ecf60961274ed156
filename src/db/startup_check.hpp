#pragma once
// The look both programs take at agent.db at their start, before anything reads, migrates or
// runs it: a file left damaged by a writer killed in the middle of a transaction, or another
// program's database in its place, is named and refused instead of run.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "db/handles.hpp"

namespace kestrin::db {

// Whether a journal lies beside the database at `path` (its "-journal" or "-wal" file, not
// empty): what a writer that did not finish leaves. Looked at before the file is opened, as
// its first reader plays the journal back.
[[nodiscard]] bool journal_beside(const std::filesystem::path& path);

// Checks the open database at `path`: with `journal_found`, that it is whole (SQLite's
// integrity check, after the journal was played back); then that its tables are the agent's:
// no table at all (a new file), or at least one of the agent's tables, each of which has every
// column that table has had in every layout. Reads only. The errors name the file:
// "The database {path} is damaged: {the check's first findings}" and
// "The database {path} is not the agent's: its table {t} has no column {c}" or
// "... : it holds none of the agent's tables ({its tables})".
[[nodiscard]] std::expected<void, std::string> check_database(sqlite3* conn,
                                                              const std::filesystem::path& path,
                                                              bool journal_found);

// How each program opens agent.db at its start, once its folder is held: the file, when it
// holds anything, is checked first (check_database, on a connection of its own that migrates
// nothing), then opened as open_connection opens it. A refusal is logged as one ERROR line and
// is the error.
[[nodiscard]] std::expected<Connection, std::string> open_checked_connection(
    const std::filesystem::path& path);

// The same for a file reached through an open folder (see open_connection_through_folder), named
// `shown` in the lines and errors.
[[nodiscard]] std::expected<Connection, std::string> open_checked_connection_through_folder(
    const std::filesystem::path& through, const std::filesystem::path& shown);

}  // namespace kestrin::db
