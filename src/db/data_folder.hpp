#pragma once
// The data folder of agent.db: where it is (the one rule of each program, and the file's name in
// it; nothing is created by these) and who holds it. The hold is taken before anything else
// touches the folder (no migration, no scheduler, no registration before it) and lasts as long
// as the lock it returns; a second agent on the folder is turned away with a text that names
// the holder when it can.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folder_lock.hpp"

namespace kestrin::db {

// agent.db in `folder`.
[[nodiscard]] std::filesystem::path db_file_in(const std::filesystem::path& folder);

// The desktop program's data folder: the application's own folder in the local application-data
// folder; none when the platform names no such folder.
[[nodiscard]] std::optional<std::filesystem::path> desktop_data_dir();

// The console agent's data folder: the one it was given, else ".kestrin-agent" in the user's
// profile folder, or in the current folder when there is none.
[[nodiscard]] std::filesystem::path headless_data_dir(const std::optional<std::filesystem::path>& given);

struct DataFolderRefusal {
    // Another agent holds the folder; otherwise it could not be made or locked.
    bool in_use = false;
    // "Data folder {} is in use by another agent (pid {}, {})" (without the parenthesis when the
    // holder is not known), "Failed to lock data folder {}: {}", or the folder's creation error
    // of prepare_database_folder.
    std::string text;
    // in_use: the holder, when its record names one that still runs (it may say it is ending).
    std::optional<platform::LockHolder> holder;
};

// Creates the folder of the agent.db at `db_path` when missing (0700) and takes its lock.
[[nodiscard]] std::expected<platform::FolderLock, DataFolderRefusal> hold_data_folder(
    const std::filesystem::path& db_path);

}  // namespace kestrin::db
