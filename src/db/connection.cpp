#include "db/connection.hpp"

#include <fmt/format.h>

#include "db/data_folder.hpp"
#include "db/migrations.hpp"
#include "db/path_as_given_vfs.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/private_paths.hpp"
#include "platform/utf8.hpp"

namespace kestrin::db {
namespace {

namespace fs = std::filesystem;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

std::expected<fs::path, std::string> make_absolute(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return std::unexpected(ec.message());
    return abs;
}

// Every folder made for agent.db is 0700: the database holds secrets.
std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
    if (auto made = platform::create_private_folders(dir); !made)
        return std::unexpected(made.error().message());
    return {};
}

// How a path reaches its file: by its names, or through an open folder, as given.
enum class Reach { by_name, through_folder };

// Opens an absolute path with the connection settings every user of agent.db shares.
std::expected<Connection, std::string> open_with_settings(const fs::path& abs, Reach reach) {
    const std::string& native = abs.native();
    if (native.find('\0') != std::string::npos)
        return std::unexpected(std::string("path contains a NUL byte"));
    // SQLite would create a missing file with 0644 less the umask; any failure here is
    // left to SQLite's open, which reports it in its own words.
    platform::create_private_file_if_missing(abs);
    sqlite3* raw = nullptr;
    const char* vfs = reach == Reach::through_folder ? path_as_given_vfs() : nullptr;
    const int rc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, vfs);
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        return std::unexpected(std::string(conn ? sqlite3_errmsg(conn.get()) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(conn.get(), 1);
    sqlite3_busy_timeout(conn.get(), kBusyTimeoutMs);
    // The library's default leaves foreign keys off; the cascades from jobs to
    // job_runs and from triggers to trigger_firings need them on every connection.
    int fk_enabled = 0;
    if (sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk_enabled) != SQLITE_OK ||
        fk_enabled != 1) {
        return std::unexpected(std::string("foreign key enforcement could not be switched on"));
    }
    return conn;
}

}  // namespace

std::expected<fs::path, std::string> prepare_database_folder(const fs::path& path) {
    auto abs = make_absolute(path);
    if (!abs) return std::unexpected("Failed to open database connection: " + abs.error());
    if (const fs::path parent = abs->parent_path(); !parent.empty()) {
        if (auto made = create_private_dirs(parent); !made) {
            // The system's message names no folder: this line does.
            kestrin::log::get(kestrin::log::target::kDb)
                ->error("Could not create the data folder {}: {}", platform::to_utf8_lossy(parent.native()),
                        made.error());
            return std::unexpected("Failed to create database directory: " + made.error());
        }
    }
    return abs;
}

namespace {

// `shown` names the file in the log line.
std::expected<Connection, std::string> open_migrated(const fs::path& abs, Reach reach,
                                                     const fs::path& shown) {
    kestrin::log::get(kestrin::log::target::kDb)->info("Opening database connection at {}", shown.string());
    auto conn = open_with_settings(abs, reach);
    if (!conn) return std::unexpected("Failed to open database connection: " + conn.error());
    if (auto migrated = migrations::run_migrations(conn->get()); !migrated) {
        return std::unexpected("Failed to run migrations: " + migrated.error());
    }
    return conn;
}

}  // namespace

std::expected<Connection, std::string> open_connection(const fs::path& path) {
    auto abs = prepare_database_folder(path);
    if (!abs) return std::unexpected(std::move(abs.error()));
    return open_migrated(*abs, Reach::by_name, *abs);
}

std::expected<Connection, std::string> open_plain_connection(const fs::path& path) {
    auto abs = make_absolute(path);
    if (!abs) return std::unexpected(std::move(abs.error()));
    return open_with_settings(*abs, Reach::by_name);
}

std::expected<Connection, std::string> open_connection_through_folder(const fs::path& through,
                                                                      const fs::path& shown) {
    return open_migrated(through, Reach::through_folder, shown);
}

std::expected<Connection, std::string> open_plain_connection_through_folder(const fs::path& through) {
    return open_with_settings(through, Reach::through_folder);
}

std::expected<fs::path, std::string> get_db_path(const std::optional<fs::path>& app_local_data_dir) {
    if (!app_local_data_dir) return std::unexpected(std::string("Failed to get app local data directory"));
    return db_file_in(*app_local_data_dir);
}

std::expected<Connection, std::string> get_connection(const std::optional<fs::path>& app_local_data_dir) {
    auto path = get_db_path(app_local_data_dir);
    if (!path) return std::unexpected(std::move(path.error()));
    return open_connection(*path);
}

std::expected<fs::path, std::string> get_db_path() {
    return get_db_path(desktop_data_dir());
}

std::expected<Connection, std::string> get_connection() {
    return get_connection(desktop_data_dir());
}

std::string connection_failure_text(std::string_view cause) {
    return fmt::format("Failed to get database connection: {}", cause);
}

}  // namespace kestrin::db
