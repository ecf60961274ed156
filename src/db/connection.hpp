#pragma once
// Opening agent.db. Every connection is opened the same way: read-write,
// created when missing, URI names accepted, no per-connection mutex, extended
// result codes, a busy time-out of 5000 ms and foreign keys enforced. The path
// is made absolute first, so a name such as "file:x?mode=ro" is a plain file
// name, never a URI. A file created here is 0600, a folder 0700.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/handles.hpp"

namespace kestrin::db {

// How long a statement waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

// Whether agent.db's folder is still the folder the agent holds (see headless::HeldFolder).
using FolderHeld = std::function<bool()>;
// Why an opening given a FolderHeld gave no connection: the folder was found no longer held.
inline constexpr std::string_view kFolderNotHeldText =
    "the data folder is no longer the one this agent holds";

// The absolute path of agent.db at `path`, with its folder and each missing ancestor created
// (0700). Errors: "Failed to open database connection: {}" when the path cannot be made
// absolute, "Failed to create database directory: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> prepare_database_folder(
    const std::filesystem::path& path);

// Creates the parent folders when missing, opens the file and brings its schema
// up to date. Errors: "Failed to create database directory: {}", "Failed to open
// database connection: {}", "Failed to run migrations: {}".
//
// `folder_held`, when given, is asked once the file is open, before anything is read or
// written: a caller's own check before the opening does not cover the opening itself, since a
// folder swapped for another in between hands it the other folder's agent.db by the same path.
// Not held: "Failed to open database connection: " with kFolderNotHeldText.
[[nodiscard]] std::expected<Connection, std::string> open_connection(const std::filesystem::path& path,
                                                                     const FolderHeld& folder_held = {});

// A plain connection: the same settings, without creating folders and without
// the migrations (they ran when the program started). The error is SQLite's text, or
// kFolderNotHeldText when `folder_held` (asked as above) finds the folder no longer held.
[[nodiscard]] std::expected<Connection, std::string> open_plain_connection(
    const std::filesystem::path& path, const FolderHeld& folder_held = {});

// The desktop program's agent.db inside the application's local data folder
// (db::desktop_data_dir() unless given); when that folder cannot be named, the
// error "Failed to get app local data directory", which the desktop set-up
// treats as fatal.
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_db_path(
    const std::optional<std::filesystem::path>& app_local_data_dir);
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_db_path();

// open_connection of get_db_path: how each desktop command opens its connection.
[[nodiscard]] std::expected<Connection, std::string> get_connection(
    const std::optional<std::filesystem::path>& app_local_data_dir, const FolderHeld& folder_held = {});
[[nodiscard]] std::expected<Connection, std::string> get_connection();

// What a command answers when it could not open agent.db: "Failed to get database
// connection: {}" with the opening's own error as the cause.
[[nodiscard]] std::string connection_failure_text(std::string_view cause);

}  // namespace kestrin::db
