#pragma once
// Opening agent.db. Every connection is opened the same way: read-write,
// created when missing, URI names accepted, no per-connection mutex, extended
// result codes, a busy time-out of 5000 ms and foreign keys enforced. The path
// is made absolute first, so a name such as "file:x?mode=ro" is a plain file
// name, never a URI. A file created here is 0600, a folder 0700.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/handles.hpp"

namespace kestrin::db {

// How long a statement waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

// The absolute path of agent.db at `path`, with its folder and each missing ancestor created
// (0700). Errors: "Failed to open database connection: {}" when the path cannot be made
// absolute, "Failed to create database directory: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> prepare_database_folder(
    const std::filesystem::path& path);

// Creates the parent folders when missing, opens the file and brings its schema
// up to date. Errors: "Failed to create database directory: {}", "Failed to open
// database connection: {}", "Failed to run migrations: {}".
[[nodiscard]] std::expected<Connection, std::string> open_connection(const std::filesystem::path& path);

// A plain connection: the same settings, without creating folders and without
// the migrations (they ran when the program started). The error is SQLite's text.
[[nodiscard]] std::expected<Connection, std::string> open_plain_connection(const std::filesystem::path& path);

// The same two openings of a file reached through an open folder (`through` is a path of
// platform::path_through_folder): nothing is made but the file itself, in that folder, and the
// path is used as it is, never resolved to the folder's name, so that the file and its journals
// are the ones in the open folder wherever it went; `shown` names the file in the log line.
// Errors as above.
[[nodiscard]] std::expected<Connection, std::string> open_connection_through_folder(
    const std::filesystem::path& through, const std::filesystem::path& shown);
[[nodiscard]] std::expected<Connection, std::string> open_plain_connection_through_folder(
    const std::filesystem::path& through);

// The desktop program's agent.db inside the application's local data folder
// (db::desktop_data_dir() unless given); when that folder cannot be named, the
// error "Failed to get app local data directory", which the desktop set-up
// treats as fatal.
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_db_path(
    const std::optional<std::filesystem::path>& app_local_data_dir);
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_db_path();

// open_connection of get_db_path: agent.db of a desktop folder that no program holds.
[[nodiscard]] std::expected<Connection, std::string> get_connection(
    const std::optional<std::filesystem::path>& app_local_data_dir);
[[nodiscard]] std::expected<Connection, std::string> get_connection();

// What a command answers when it could not open agent.db: "Failed to get database
// connection: {}" with the opening's own error as the cause.
[[nodiscard]] std::string connection_failure_text(std::string_view cause);

}  // namespace kestrin::db
