#pragma once
// agent.db as the desktop commands open it: in the handle's data folder, with its folders
// made and its migrations run. Every command opens it here, so that a handle that names no
// folder fails every one of them alike and none writes anywhere.
#include <expected>
#include <string>

#include "db/handles.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui {

// The handle's agent.db, opened (folders, migrations) as every command opens it.
[[nodiscard]] std::expected<db::Connection, std::string> open_app_db(const AppHandle& app);

}  // namespace kestrin::ui
