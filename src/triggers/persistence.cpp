#include "triggers/persistence.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/statement.hpp"
#include "platform/debug_text.hpp"
#include "platform/json_depth.hpp"
#include "platform/log.hpp"

namespace kestrin::triggers::persistence {
namespace {

using db::Statement;

constexpr std::string_view kColumns =
    "id, name, watch_dir, glob_pattern, exclude_patterns, destination_template, debounce_ms, enabled, "
    "protocol, "
    "created_at, updated_at, server_trigger_id, host, port, username, private_key_path";

std::string patterns_json(const std::vector<std::string>& patterns) {
    try {
        return nlohmann::json(patterns).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "[]";
    }
}

std::vector<std::string> parse_patterns(const std::optional<std::string>& text) {
    if (!text || platform::json_depth_error(*text)) return {};
    const auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& element : value) {
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    return out;
}

template <class T>
std::optional<T> tolerant(std::expected<std::optional<T>, std::string> value) {
    return value ? std::move(*value) : std::nullopt;
}

template <class T>
bool take(std::expected<T, std::string> value, T& out, std::string& error) {
    if (!value) {
        error = std::move(value.error());
        return false;
    }
    out = std::move(*value);
    return true;
}

std::expected<Trigger, std::string> map_trigger(const Statement& row) {
    Trigger t;
    std::string error;
    if (!take(row.text(0), t.id, error) || !take(row.text(1), t.name, error) ||
        !take(row.text(2), t.watch_dir, error) || !take(row.text(3), t.glob_pattern, error) ||
        !take(row.text(5), t.destination_template, error) ||
        !take(row.integer<std::uint64_t>(6), t.debounce_ms, error) || !take(row.flag(7), t.enabled, error) ||
        !take(row.text(8), t.protocol, error) || !take(row.text(9), t.created_at, error) ||
        !take(row.text(10), t.updated_at, error)) {
        return std::unexpected(std::move(error));
    }
    t.exclude_patterns = parse_patterns(tolerant(row.optional_text(4)));
    t.server_trigger_id = tolerant(row.optional_text(11));
    t.host = tolerant(row.optional_text(12));
    t.port = tolerant(row.optional_integer<std::uint16_t>(13));
    t.username = tolerant(row.optional_text(14));
    t.private_key_path = tolerant(row.optional_text(15));
    return t;
}

// Runs `body` inside a savepoint: all of it is kept or none of it. A savepoint
// also nests inside a transaction the caller may have open.
template <class Body>
std::expected<void, std::string> atomically(sqlite3* conn, Body&& body) {
    if (auto begun = db::execute(conn, "SAVEPOINT save_trigger"); !begun) return begun;
    auto result = body();
    if (!result) {
        static_cast<void>(db::execute(conn, "ROLLBACK TO save_trigger"));
        static_cast<void>(db::execute(conn, "RELEASE save_trigger"));
        return result;
    }
    if (auto released = db::execute(conn, "RELEASE save_trigger"); !released) {
        static_cast<void>(db::execute(conn, "ROLLBACK TO save_trigger"));
        static_cast<void>(db::execute(conn, "RELEASE save_trigger"));
        return released;
    }
    return result;
}

}  // namespace

std::expected<void, std::string> save_trigger(sqlite3* conn, const Trigger& trigger) {
    kestrin::log::get("kestrin_agent::triggers::persistence")
        ->debug("Upserting trigger: {} (server_id: {})", trigger.name,
                platform::debug_optional(trigger.server_trigger_id));
    const std::string patterns = patterns_json(trigger.exclude_patterns);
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
    if (server_trigger_ids.empty()) return db::execute(conn, "DELETE FROM triggers");
    std::string placeholders;
    for (std::size_t i = 0; i < server_trigger_ids.size(); ++i) placeholders += i == 0 ? "?" : ",?";
    auto stmt = Statement::prepare(
        conn, "DELETE FROM triggers WHERE server_trigger_id NOT IN (" + placeholders + ")");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (std::size_t i = 0; i < server_trigger_ids.size(); ++i) {
        if (auto bound = stmt->bind_at(static_cast<int>(i + 1), server_trigger_ids[i]); !bound) return bound;
    }
    return stmt->run();
}

std::expected<void, std::string> insert_trigger_firing(sqlite3* conn, const TriggerFiring& firing) {
    return db::execute(
        conn,
        "INSERT INTO trigger_firings (id, trigger_id, file_path, destination_path, transfer_id, "
        "fired_at, error_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        firing.id, firing.trigger_id, firing.file_path, firing.destination_path, firing.transfer_id,
        firing.fired_at, firing.error_message);
}

std::expected<std::optional<Trigger>, std::string> find_trigger_by_server_id(
    sqlite3* conn, std::string_view server_trigger_id) {
    auto stmt = Statement::prepare(
        conn,
        fmt::format("SELECT {} FROM triggers WHERE server_trigger_id = ?1 ORDER BY rowid LIMIT 1", kColumns));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(server_trigger_id); !bound) return std::unexpected(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Trigger>{};
    auto trigger = map_trigger(*stmt);
    if (!trigger) return std::unexpected(std::move(trigger.error()));
    return std::optional<Trigger>(std::move(*trigger));
}

}  // namespace kestrin::triggers::persistence
