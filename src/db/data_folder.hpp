#pragma once
// The folder of agent.db, held by one agent at a time. The hold is taken before anything else
// touches the folder (no migration, no scheduler, no registration before it) and lasts as long
// as the lock it returns; a second agent on the folder is turned away with a text that names
// the holder when it can.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/folder_lock.hpp"

namespace kestrin::db {

struct DataFolderRefusal {
    // Another agent holds the folder; otherwise it could not be made or locked.
    bool in_use = false;
    // "Data folder {} is in use by another agent (pid {}, {})" (without the parenthesis when the
    // holder is not known), "Failed to lock data folder {}: {}", or the folder's creation error
    // of prepare_database_folder.
    std::string text;
};

// Creates the folder of the agent.db at `db_path` when missing (0700) and takes its lock.
[[nodiscard]] std::expected<platform::FolderLock, DataFolderRefusal> hold_data_folder(
    const std::filesystem::path& db_path);

}  // namespace kestrin::db
