#include "ui/app_db.hpp"

#include <optional>

#include "db/connection.hpp"

namespace kestrin::ui {

std::expected<db::Connection, std::string> open_app_db(const AppHandle& app) {
    // An empty folder means the shell could not name one.
    auto dir = app.local_data_dir();
    return db::get_connection(dir.empty() ? std::nullopt : std::optional(std::move(dir)));
}

}  // namespace kestrin::ui
