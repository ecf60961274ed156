#pragma once
// The tray icon: a StatusNotifierItem indicator with the menu of ui::tray_menu(), whose choices
// go to ui::handle_tray_menu_event.
#include <expected>
#include <filesystem>
#include <string>

#include "ui/tray_model.hpp"

namespace kestrin::desktop {

// Builds the menu and the indicator on the GTK main thread (GTK already initialised). `icon_dir`
// holds the icon set as files (the tray host reads the icon from a path, not from the program);
// `host` must outlive the tray: drop_tray() before `host` goes. On failure returns the error text and builds
// nothing further. Logs "System tray initialized" on success.
[[nodiscard]] std::expected<void, std::string> setup_tray(ui::TrayHost& host,
                                                          const std::filesystem::path& icon_dir);

// Takes the icon and its menu away (main thread); its items no longer reach their host.
void drop_tray();

}  // namespace kestrin::desktop
