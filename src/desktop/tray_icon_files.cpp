#include "desktop/tray_icon_files.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "desktop/app_scheme.hpp"
#include "desktop/tray.hpp"
#include "platform/folders.hpp"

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

}  // namespace

std::expected<void, std::string> show_tray_from_icon_files(ui::TrayHost& host) {
    const auto data_dir = platform::app_local_data_dir();
    if (!data_dir) return std::unexpected(std::string("Failed to get app local data dir"));
    const auto icons = write_icon_files(*data_dir);
    if (!icons) return std::unexpected("Failed to create tray icon: " + icons.error());
    // The indicator's fallback icon walks the theme's search path looking for its own folder and
    // reads past the end when it is missing, so the folder is put there first.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons->c_str());
    return setup_tray(host, *icons);
}

}  // namespace kestrin::desktop
