#pragma once
// The tray's GTK menu, built from ui::tray_menu(); each item's "activate" goes to
// ui::handle_tray_menu_event with the item's id.
#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <string>

#include "desktop/gobject_ref.hpp"
#include "ui/tray_model.hpp"

namespace kestrin::desktop {

// A widget we hold a full (sunk) reference to.
using WidgetRef = GObjectRef<GtkWidget>;

// Builds the menu in the order of ui::tray_menu(); the first failure returns its error text
// ("Failed to create menu item: {}", "Failed to create separator: {}", "Failed to create update
// submenu: {}", "Failed to create menu: {}"). `host` must outlive the menu. GTK main thread only.
[[nodiscard]] std::expected<WidgetRef, std::string> build_tray_menu(ui::TrayHost& host);

// The widget's id as given to the menu handler; empty for a separator.
[[nodiscard]] std::string tray_item_id(GtkWidget* item);

}  // namespace kestrin::desktop
