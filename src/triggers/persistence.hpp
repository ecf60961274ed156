#pragma once
// Triggers in the `triggers` table and their firings in `trigger_firings`.
// The operations run on the caller's connection and return SQLite's error text
// unchanged, without logging it; the caller words its own message.
#include <sqlite3.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "triggers/trigger.hpp"

namespace kestrin::triggers::persistence {

// Stores a trigger. A stored row with the same `id` is updated in place, so its
// firings stay; another row holding the same `name` is deleted (and its firings
// with it) to make room. Atomic: a failure leaves the earlier rows as they were.
[[nodiscard]] std::expected<void, std::string> save_trigger(sqlite3* conn, const Trigger& trigger);

// Deletes every stored trigger whose `server_trigger_id` is not listed; rows
// without one are kept. An empty list deletes every trigger.
[[nodiscard]] std::expected<void, std::string> delete_stale_triggers(
    sqlite3* conn, std::span<const std::string> server_trigger_ids);

// Records one firing; its trigger must be stored (foreign key).
[[nodiscard]] std::expected<void, std::string> insert_trigger_firing(sqlite3* conn,
                                                                     const TriggerFiring& firing);

// The stored trigger carrying that dashboard id (the first stored when several
// do), or none; lets a synchronisation keep a trigger's local `id` and
// `created_at`. Unreadable exclusion patterns read as an empty list, unreadable
// optional fields as absent.
[[nodiscard]] std::expected<std::optional<Trigger>, std::string> find_trigger_by_server_id(
    sqlite3* conn, std::string_view server_trigger_id);

}  // namespace kestrin::triggers::persistence
