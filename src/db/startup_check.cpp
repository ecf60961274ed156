/*
 * Checks an existing agent database before anything migrates it. A non-empty file is opened on a
 * plain connection, integrity-checked when a journal lay beside it, and its tables are matched
 * against migrations::lasting_columns; only then does the migrating opener run. journal_beside has
 * to be called before that plain connection opens the file. Each refusal is logged once on the
 * database target and returned as the error.
 */
#include "db/startup_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "db/migrations.hpp"
#include "db/statement.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/utf8.hpp"

namespace kestrin::db {
namespace {

namespace fs = std::filesystem;

// How many of the integrity check's findings the error quotes.
constexpr int kFindingsShown = 3;

std::string shown(const fs::path& path) {
    return platform::to_utf8_lossy(path.native());
}

// Reads column 0 of up to `most` rows, or of every row when `most` is negative. A NULL, non-text
// or invalid UTF-8 value becomes an empty string, while a failed prepare or step fails the whole
// call.
std::expected<std::vector<std::string>, std::string> texts_of(sqlite3* conn, std::string_view sql,
                                                              int most = -1) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<std::string> out;
    while (most < 0 || static_cast<int>(out.size()) < most) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto value = stmt->optional_text(0);
        out.push_back(value && *value ? std::move(**value) : std::string());
    }
    return out;
}

std::expected<void, std::string> check_whole(sqlite3* conn, const fs::path& path) {
    // One row more than is quoted is asked for, to learn whether findings were left out: with
    // kFindingsShown at 3, a fourth row adds the trailing "; …".
    auto findings = texts_of(conn, "PRAGMA integrity_check", kFindingsShown + 1);
    if (!findings)
        return std::unexpected(fmt::format("The database {} is damaged: {}", shown(path), findings.error()));
    // A whole database yields exactly one row, "ok"; anything else is a list of findings.
    if (findings->size() == 1 && findings->front() == "ok") return {};
    std::string text;
    for (int i = 0; i < std::min<int>(kFindingsShown, static_cast<int>(findings->size())); ++i) {
        if (i != 0) text += "; ";
        text += (*findings)[static_cast<std::size_t>(i)];
    }
    if (static_cast<int>(findings->size()) > kFindingsShown) text += "; …";
    return std::unexpected(fmt::format("The database {} is damaged: {}", shown(path), text));
}

std::expected<void, std::string> check_tables(sqlite3* conn, const fs::path& path) {
    const auto foreign = [&](const std::string& why) {
        return std::unexpected(fmt::format("The database {} is not the agent's: {}", shown(path), why));
    };
    auto tables =
        texts_of(conn,
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                 "ESCAPE '\\' ORDER BY name");
    if (!tables) return foreign(tables.error());
    // The ESCAPE'd LIKE leaves out SQLite's own sqlite_ tables, so a file with no other table
    // counts as new and passes.
    if (tables->empty()) return {};
    auto agent = migrations::lasting_columns();
    if (!agent) return std::unexpected(std::move(agent.error()));
    bool any = false;
    for (const auto& table : *tables) {
        const auto lasting = agent->find(table);
        // Tables the agent does not know are ignored; only the agent's own tables must carry their
        // lasting columns.
        if (lasting == agent->end()) continue;
        any = true;
        auto stmt = Statement::prepare(conn, "SELECT name FROM pragma_table_info(?1)");
        if (!stmt) return foreign(stmt.error());
        std::vector<std::string> columns;
        if (auto bound = stmt->bind(table); !bound) return foreign(bound.error());
        // A failed step just ends the list, and a name that is not text is skipped. Either way,
        // what gets reported is the first lasting column not found.
        for (auto row = stmt->step(); row && *row; row = stmt->step()) {
            auto name = stmt->text(0);
            if (name) columns.push_back(std::move(*name));
        }
        for (const auto& column : lasting->second) {
            if (std::find(columns.begin(), columns.end(), column) == columns.end())
                return foreign(fmt::format("its table {} has no column {}", table, column));
        }
    }
    // Tables exist but none is the agent's, e.g. "notes, users": all of them are listed, in name
    // order.
    if (!any) {
        std::string list;
        for (const auto& table : *tables) list += (list.empty() ? "" : ", ") + table;
        return foreign(fmt::format("it holds none of the agent's tables ({})", list));
    }
    return {};
}

}  // namespace

bool journal_beside(const fs::path& path) {
    for (const char* suffix : {"-journal", "-wal"}) {
        fs::path journal = path;
        journal += suffix;
        // A missing journal, an empty one, or one whose size cannot be read counts as no journal.
        if (const auto size = platform::file_size(journal); size && *size > 0) return true;
    }
    return false;
}

std::expected<void, std::string> check_database(sqlite3* conn, const fs::path& path, bool journal_found) {
    if (journal_found) {
        if (auto whole = check_whole(conn, path); !whole) return whole;
    }
    return check_tables(conn, path);
}

namespace {

using Opening = std::expected<Connection, std::string> (*)(const fs::path&);

// The file at `file` (named `shown`), when it holds anything, checked on a connection of
// `plain`, then opened by `migrated`.
std::expected<Connection, std::string> check_then_open(
    const fs::path& file, const fs::path& shown, Opening plain,
    const std::function<std::expected<Connection, std::string>()>& migrated) {
    // A new file (none yet, or empty) holds nothing to check.
    if (const auto size = platform::file_size(file); size && *size > 0) {
        // Read before plain(file) opens the database, since opening it plays the journal back.
        const bool journal = journal_beside(file);
        // The checking connection is scoped to this block, so it is gone before migrated() opens
        // the file again.
        auto conn = plain(file);
        if (!conn) return std::unexpected("Failed to open database connection: " + conn.error());
        if (auto checked = check_database(conn->get(), shown, journal); !checked) {
            log::get(log::target::kDb)->error("{}", checked.error());
            return std::unexpected(std::move(checked.error()));
        }
    }
    return migrated();
}

}  // namespace

std::expected<Connection, std::string> open_checked_connection(const fs::path& path) {
    auto abs = prepare_database_folder(path);
    if (!abs) return std::unexpected(std::move(abs.error()));
    // The file checked and the name shown are both the absolute path that prepare_database_folder
    // returns.
    return check_then_open(*abs, *abs, open_plain_connection, [&] { return open_connection(*abs); });
}

std::expected<Connection, std::string> open_checked_connection_through_folder(const fs::path& through,
                                                                              const fs::path& shown) {
    return check_then_open(through, shown, open_plain_connection_through_folder,
                           [&] { return open_connection_through_folder(through, shown); });
}

}  // namespace kestrin::db
