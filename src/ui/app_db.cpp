#include "ui/app_db.hpp"

#include "db/connection.hpp"
#include "db/startup_check.hpp"

namespace kestrin::ui {

std::expected<db::Connection, std::string> open_app_db(const AppHandle& app) {
    return db::get_connection(app.local_data_dir(), [&app] { return app.data_folder_held(); });
}

std::expected<db::Connection, std::string> open_app_db_at_start(const AppHandle& app) {
    return db::get_checked_connection(app.local_data_dir(), [&app] { return app.data_folder_held(); });
}

}  // namespace kestrin::ui
