#pragma once
// The tray icon: a StatusNotifierItem indicator with the menu of ui::tray_menu(), whose choices
// go to ui::handle_tray_menu_event.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "ui/tray_model.hpp"

namespace kestrin::desktop {

// One icon and its menu, whose items point at the host, until the tray goes (main thread):
// then its items no longer reach the host, whoever else still holds the menu.
class Tray {
  public:
    struct Parts;
    explicit Tray(std::unique_ptr<Parts> parts);
    ~Tray();
    Tray(Tray&&) noexcept;
    Tray& operator=(Tray&&) noexcept;

  private:
    std::unique_ptr<Parts> parts_;
};

// Builds the menu and the indicator on the GTK main thread (GTK already initialised). `icon_dir`
// holds the icon set as files (the tray host reads the icon from a path, not from the program);
// `host` must outlive the tray. The item's bus path comes from the application's identifier, so
// an earlier tray must have gone first. On failure returns the error text and builds nothing
// further. Logs "System tray initialized" on success.
[[nodiscard]] std::expected<Tray, std::string> setup_tray(ui::TrayHost& host,
                                                          const std::filesystem::path& icon_dir);

}  // namespace kestrin::desktop
