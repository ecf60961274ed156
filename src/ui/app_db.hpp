#pragma once
// agent.db as the desktop commands open it: in the handle's data folder, with its folders
// made and its migrations run. Every command opens it here, so that a handle that names no
// folder fails every one of them alike and none writes anywhere.
#include <expected>
#include <string>

#include "db/handles.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui {

// The handle's agent.db, opened (migrations) as every command opens it: through the data folder
// the handle holds (see db::DataFolder::open, refused once the folder is lost), else in its
// local_data_dir() by its path (folders made).
[[nodiscard]] std::expected<db::Connection, std::string> open_app_db(const AppHandle& app);

// The same at the program's start: the file is checked first (see db::open_checked_connection),
// so that a damaged one, or another program's, is refused before anything runs on it.
[[nodiscard]] std::expected<db::Connection, std::string> open_app_db_at_start(const AppHandle& app);

}  // namespace kestrin::ui
