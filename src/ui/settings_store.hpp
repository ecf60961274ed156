#pragma once
// How the desktop commands reach the settings table: agent.db opened as every command
// opens it, and the settings store's operations under the commands' own names.
#include <expected>
#include <string>

#include "db/handles.hpp"
#include "db/settings_store.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui {

// The handle's agent.db, opened (folders, migrations) as every command opens it.
[[nodiscard]] std::expected<db::Connection, std::string> open_app_db(const AppHandle& app);

using db::flag_text;
using db::read_setting;
using db::setting_is_on;
using db::write_setting;

}  // namespace kestrin::ui
