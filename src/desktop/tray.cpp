#include "desktop/tray.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string_view>

#include "desktop/tray_menu.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::desktop {
namespace {

constexpr std::string_view log_target = log::target::kUiTray;
// The indicator's identifier on the bus: the application's identifier (a view of a
// literal, so its data ends in the NUL the C call needs).
constexpr const char* indicator_id = platform::kAppIdentifier.data();
// The tray host looks the icon up by name in the theme path it is given: icon_dir/128x128.png.
constexpr const char* icon_name = "128x128";

using IndicatorRef = GObjectRef<AppIndicator>;

// The tray host reads the icon from the file itself, so it must be there and be an image.
std::expected<void, std::string> check_icon(const std::filesystem::path& icon_dir) {
    const std::filesystem::path file = icon_dir / (std::string(icon_name) + ".png");
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (pixbuf == nullptr) {
        std::string text = error != nullptr ? error->message : "the icon could not be read";
        g_clear_error(&error);
        return std::unexpected(fmt::format("Failed to create tray icon: {}", text));
    }
    g_object_unref(pixbuf);
    return {};
}

}  // namespace

struct Tray::Parts {
    IndicatorRef indicator;
    WidgetRef menu;
    ~Parts() {
        indicator.reset();
        // Destroying the menu destroys its items, and with them their pointers to the host,
        // whoever else still holds a reference to it.
        if (menu) gtk_widget_destroy(menu.get());
    }
};

Tray::Tray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tray::~Tray() = default;
Tray::Tray(Tray&&) noexcept = default;
Tray& Tray::operator=(Tray&&) noexcept = default;

std::expected<Tray, std::string> setup_tray(ui::TrayHost& host, const std::filesystem::path& icon_dir) {
    auto menu = build_tray_menu(host);
    if (!menu) return std::unexpected(std::move(menu.error()));
    if (auto icon = check_icon(icon_dir); !icon) return std::unexpected(std::move(icon.error()));

    IndicatorRef indicator(app_indicator_new_with_path(
        indicator_id, icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str()));
    if (!indicator) return std::unexpected(std::string("Failed to create tray icon: no indicator"));
    // The title is what StatusNotifierItem hosts show as the icon's tooltip.
    app_indicator_set_title(indicator.get(), std::string(ui::tray_title).c_str());
    app_indicator_set_menu(indicator.get(), GTK_MENU(menu->get()));
    app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    auto parts = std::make_unique<Tray::Parts>();
    parts->indicator = std::move(indicator);
    parts->menu = std::move(*menu);

    log::get(log_target)->info("System tray initialized");
    return Tray(std::move(parts));
}

}  // namespace kestrin::desktop
