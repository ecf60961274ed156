#include "desktop/tray_icon_files.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <string_view>

#include "desktop/app_scheme.hpp"
#include "desktop/tray.hpp"
#include "platform/private_file.hpp"
#include "platform/private_paths.hpp"

namespace kestrin::desktop {
namespace {

namespace fs = std::filesystem;

// The tray host reads its icon from a file, so the icon set is written out next to agent.db, each
// file whole through the private-file writer: whatever lies in the folder under another name (a
// link, a FIFO) is neither followed nor waited on.
std::expected<fs::path, std::string> write_icon_files(const fs::path& data_dir) {
    const fs::path dir = data_dir / "icons";
    if (auto made = platform::create_private_folders(dir); !made)
        return std::unexpected(made.error().message());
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
        const auto written = platform::write_private_file(target, std::string_view(data, size));
        g_bytes_unref(bytes);
        if (!written) {
            g_strfreev(names);
            return std::unexpected("cannot write " + target.string());
        }
    }
    g_strfreev(names);
    return dir;
}

}  // namespace

std::expected<Tray, std::string> show_tray_from_icon_files(ui::TrayHost& host,
                                                           const std::optional<fs::path>& data_dir) {
    if (!data_dir) return std::unexpected(std::string("Failed to get app local data dir"));
    const auto icons = write_icon_files(*data_dir);
    if (!icons) return std::unexpected("Failed to create tray icon: " + icons.error());
    // The indicator's fallback icon walks the theme's search path looking for its own folder and
    // reads past the end when it is missing, so the folder is put there first.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons->c_str());
    return setup_tray(host, *icons);
}

}  // namespace kestrin::desktop
