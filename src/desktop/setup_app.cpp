// The set-up steps, run once on the main thread after window `main` exists and before the main
// loop turns: each step's log lines come in this order, and the registration of step 2 holds the
// window until it has ended, whatever its outcome.
#include <gtk/gtk.h>

#include <fstream>
#include <thread>

#include "db/connection.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/desktop_app.hpp"
#include "desktop/fatal.hpp"
#include "desktop/tray.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "ui/dashboard_settings.hpp"
#include "update/checker.hpp"

namespace kestrin::desktop {
namespace {

namespace fs = std::filesystem;

// The tray host reads its icon from a file, so the icon set is written out next to agent.db.
std::expected<fs::path, std::string> write_icon_files(const fs::path& data_dir) {
    const fs::path dir = data_dir / "icons";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    GError* error = nullptr;
    const std::string root = std::string(kResourceRoot) + "/icons";
    char** names = g_resources_enumerate_children(root.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!names) {
        std::string text = error ? error->message : "no icons";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    for (char** n = names; *n; ++n) {
        GBytes* bytes =
            g_resources_lookup_data((root + "/" + *n).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (!bytes) continue;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        const fs::path target = dir / *n;
        const fs::path temp = dir / (std::string(*n) + ".tmp");
        bool written = false;
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(data, static_cast<std::streamsize>(size));
            written = static_cast<bool>(out.flush());
        }
        g_bytes_unref(bytes);
        if (written) fs::rename(temp, target, ec);
        if (!written || ec) {
            g_strfreev(names);
            return std::unexpected("cannot write " + target.string());
        }
    }
    g_strfreev(names);
    return dir;
}

void run_update_check() {
    auto logger = log::get("kestrin_agent");
    auto current = update::Version::parse(update::kCurrentVersion);
    if (!current) {
        logger->warn("Update check failed: {}", current.error());
        return;
    }
    const auto env = platform::env_var("KESTRIN_UPDATE_API_URL");
    const std::string base = env && platform::is_valid_utf8(*env) ? *env : KESTRIN_DESKTOP_UPDATE_API_URL;
    logger->info("Checking for updates (current version: {})", current->to_string());
    const auto result = update::check_for_updates(base, *current);
    if (!result) {
        logger->warn("Failed to check for updates: {}", result.error().message());
    } else if (*result) {
        logger->info("Update available: {} -> {}", current->to_string(), (*result)->version.to_string());
        logger->info("Release notes: {}", (*result)->release_notes);
        logger->info("Download URL: {}", (*result)->download_url);
    } else {
        logger->info("No updates available (running latest version: {})", current->to_string());
    }
}

}  // namespace

std::expected<void, std::string> DesktopApp::setup_app() {
    // 1: agent.db opened (folder and schema made) before any command can run.
    auto connection = db::get_connection(platform::app_local_data_dir());
    if (!connection) return std::unexpected(connection.error());
    // 2: the start-up self-registration, waited for; its outcome does not matter here.
    static_cast<void>(ui::ensure_self_registered(*this));
    // 3
    emitter_.emplace(ui::start_progress_emitter(shared_from_this(), state_->queue));
    // 4
    const auto data_dir = platform::app_local_data_dir();
    if (!data_dir) fatal_error("Failed to get app local data dir");
    const auto icons = write_icon_files(*data_dir);
    if (!icons) return std::unexpected("Failed to create tray icon: " + icons.error());
    // The indicator's fallback icon walks the theme's search path looking for its own folder and
    // reads past the end when it is missing, so the folder is put there first.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons->c_str());
    if (auto tray = setup_tray(*this, *icons); !tray) return std::unexpected(tray.error());
    // 5 and 6
    const fs::path db_path = *data_dir / "agent.db";
    cron_.emplace(jobs::start_cron_scheduler(db_path, state_->queue));
    log::get("kestrin_agent")->info("Cron scheduler started");
    // 7
    spawn_update_check();
    // 8: the connection of step 1 closes here.
    return {};
}

void DesktopApp::spawn_update_check() {
    std::thread([] {
        try {
            run_update_check();
        } catch (const std::exception& e) {
            log::get("kestrin_agent")->warn("Update check failed: {}", e.what());
        }
    }).detach();
}

}  // namespace kestrin::desktop
