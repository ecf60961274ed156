/*
 * Reads and writes triggers and their firings in SQLite. kColumns fixes one column order, which
 * map_trigger's indices, save_trigger's sixteen placeholders and its bound arguments all follow; a
 * column added or moved must change all three. save_trigger runs the delete of a same-named row
 * and the upsert inside one savepoint, so both take effect or neither does. delete_stale_triggers
 * and insert_trigger_firing are single statements.
 */
#include "triggers/persistence.hpp"

#include <fmt/format.h>

#include "core/exclusions.hpp"
#include "db/statement.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::triggers::persistence {
namespace {

using db::RowReader;
using db::Statement;

constexpr std::string_view kColumns =
    "id, name, watch_dir, glob_pattern, exclude_patterns, destination_template, debounce_ms, enabled, "
    "protocol, "
    "created_at, updated_at, server_trigger_id, host, port, username, private_key_path";

// The reader's error is checked once, after all required columns are read, and it fails the whole
// row. The optional columns below never fail it.
std::expected<Trigger, std::string> map_trigger(const Statement& row) {
    Trigger t;
    RowReader r;
    r.required(row.text(0), t.id);
    r.required(row.text(1), t.name);
    r.required(row.text(2), t.watch_dir);
    r.required(row.text(3), t.glob_pattern);
    r.required(row.text(5), t.destination_template);
    r.required(row.integer<std::uint64_t>(6), t.debounce_ms);
    r.required(row.flag(7), t.enabled);
    r.required(row.text(8), t.protocol);
    r.required(row.text(9), t.created_at);
    r.required(row.text(10), t.updated_at);
    if (r.error()) return std::unexpected(*r.error());
    // Unreadable patterns read as none; absent ones too.
    if (auto text = RowReader::tolerant(row.optional_text(4)))
        t.exclude_patterns = core::parse_exclusion_patterns(*text).value_or(std::vector<std::string>{});
    t.server_trigger_id = RowReader::tolerant(row.optional_text(11));
    t.host = RowReader::tolerant(row.optional_text(12));
    t.port = RowReader::tolerant(row.optional_integer<std::uint16_t>(13));
    t.username = RowReader::tolerant(row.optional_text(14));
    t.private_key_path = RowReader::tolerant(row.optional_text(15));
    return t;
}

// Runs `body` inside a savepoint: all of it is kept or none of it. A savepoint
// also nests inside a transaction the caller may have open.
template <class Body>
std::expected<void, std::string> atomically(sqlite3* conn, Body&& body) {
    // If the savepoint cannot begin, nothing has run, and its error is returned.
    if (auto begun = db::execute(conn, "SAVEPOINT save_trigger"); !begun) return begun;
    auto result = body();
    if (!result) {
        // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow to
        // remove it. Their own results are dropped, so the body's error is the one reported.
        static_cast<void>(db::execute(conn, "ROLLBACK TO save_trigger"));
        static_cast<void>(db::execute(conn, "RELEASE save_trigger"));
        return result;
    }
    if (auto released = db::execute(conn, "RELEASE save_trigger"); !released) {
        // A failed release leaves the savepoint open, so the work is undone and the savepoint
        // removed before the release error is returned.
        static_cast<void>(db::execute(conn, "ROLLBACK TO save_trigger"));
        static_cast<void>(db::execute(conn, "RELEASE save_trigger"));
        return released;
    }
    return result;
}

}  // namespace

std::expected<void, std::string> save_trigger(sqlite3* conn, const Trigger& trigger) {
    kestrin::log::get(kestrin::log::target::kTriggerPersistence)
        ->debug("Upserting trigger: {} (server_id: {})", trigger.name,
                platform::debug_optional(trigger.server_trigger_id));
    // The patterns go into one text column, which map_trigger reads back with
    // parse_exclusion_patterns.
    const std::string patterns = core::exclusion_patterns_json(trigger.exclude_patterns);
    // The delete and the upsert share one savepoint, so a failed upsert also brings the deleted
    // row back.
    return atomically(conn, [&]() -> std::expected<void, std::string> {
        // A different row holding the name gives way, as a replace would make it.
        if (auto cleared = db::execute(conn, "DELETE FROM triggers WHERE name = ?1 AND id <> ?2",
                                       trigger.name, trigger.id);
            !cleared) {
            return cleared;
        }
        // The row with this id is updated, never deleted and inserted again: a
        // delete would take the trigger's firings with it.
        return db::execute(
            conn,
            fmt::format(
                "INSERT INTO triggers ({}) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
                "ON CONFLICT(id) DO UPDATE SET name = excluded.name, watch_dir = excluded.watch_dir, "
                "glob_pattern = excluded.glob_pattern, exclude_patterns = excluded.exclude_patterns, "
                "destination_template = excluded.destination_template, debounce_ms = excluded.debounce_ms, "
                "enabled = excluded.enabled, protocol = excluded.protocol, created_at = excluded.created_at, "
                "updated_at = excluded.updated_at, server_trigger_id = excluded.server_trigger_id, "
                "host = excluded.host, port = excluded.port, username = excluded.username, "
                "private_key_path = excluded.private_key_path",
                kColumns),
            trigger.id, trigger.name, trigger.watch_dir, trigger.glob_pattern, patterns,
            trigger.destination_template, trigger.debounce_ms, trigger.enabled, trigger.protocol,
            trigger.created_at, trigger.updated_at, trigger.server_trigger_id, trigger.host, trigger.port,
            trigger.username, trigger.private_key_path);
    });
}

std::expected<void, std::string> delete_stale_triggers(sqlite3* conn,
                                                       std::span<const std::string> server_trigger_ids) {
    // When the dashboard lists no ids, every trigger is deleted, including rows with no
    // server_trigger_id.
    if (server_trigger_ids.empty()) return db::execute(conn, "DELETE FROM triggers");
    std::string placeholders;
    // Three ids give "?,?,?", which SQLite numbers 1 to 3 to match bind_at's i + 1.
    for (std::size_t i = 0; i < server_trigger_ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
    // A row whose server_trigger_id is NULL survives this statement, because NOT IN against NULL
    // is never true in SQL.
    auto stmt = Statement::prepare(
        conn, "DELETE FROM triggers WHERE server_trigger_id NOT IN (" + placeholders + ")");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (std::size_t i = 0; i < server_trigger_ids.size(); ++i) {
        if (auto bound = stmt->bind_at(static_cast<int>(i + 1), server_trigger_ids[i]); !bound) return bound;
    }
    return stmt->run();
}

std::expected<void, std::string> insert_trigger_firing(sqlite3* conn, const TriggerFiring& firing) {
    // One insert, outside any savepoint; its error text is returned as it comes.
    return db::execute(
        conn,
        "INSERT INTO trigger_firings (id, trigger_id, file_path, destination_path, transfer_id, "
        "fired_at, error_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        firing.id, firing.trigger_id, firing.file_path, firing.destination_path, firing.transfer_id,
        firing.fired_at, firing.error_message);
}

std::expected<std::optional<Trigger>, std::string> find_trigger_by_server_id(
    sqlite3* conn, std::string_view server_trigger_id) {
    // If several rows share the dashboard id, the lowest rowid is taken.
    auto stmt = Statement::prepare(
        conn,
        fmt::format("SELECT {} FROM triggers WHERE server_trigger_id = ?1 ORDER BY rowid LIMIT 1", kColumns));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(server_trigger_id); !bound) return std::unexpected(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // No matching row is a success that holds nothing, not an error.
    if (!*row) return std::optional<Trigger>{};
    auto trigger = map_trigger(*stmt);
    if (!trigger) return std::unexpected(std::move(trigger.error()));
    return std::optional<Trigger>(std::move(*trigger));
}

}  // namespace kestrin::triggers::persistence
