/*
 * Opens agent.db through the handle's data folder when it holds one, else by its local data
 * directory.
 */
#include "ui/app_db.hpp"

#include "db/connection.hpp"
#include "db/data_folder.hpp"
#include "db/startup_check.hpp"

namespace kestrin::ui {

std::expected<db::Connection, std::string> open_app_db(const AppHandle& app) {
    if (db::DataFolder* folder = app.data_folder()) return folder->open();
    return db::get_connection(app.local_data_dir());
}

std::expected<db::Connection, std::string> open_app_db_at_start(const AppHandle& app) {
    if (db::DataFolder* folder = app.data_folder()) return folder->open_checked();
    auto path = db::get_db_path(app.local_data_dir());
    // A path that cannot be worked out is the error, and nothing is opened.
    if (!path) return std::unexpected(std::move(path.error()));
    return db::open_checked_connection(*path);
}

}  // namespace kestrin::ui
