#pragma once
// The start-up's tray step: the icon set written out as files beside agent.db (the tray host
// reads its icon from a file) and the tray built. GTK main thread only.
#include <expected>
#include <string>

#include "ui/tray_model.hpp"

namespace kestrin::desktop {

// The error text ends the start-up ("Failed to get app local data dir", "Failed to create tray
// icon: {}", or the tray's own).
[[nodiscard]] std::expected<void, std::string> set_up_tray_with_icons(ui::TrayHost& host);

}  // namespace kestrin::desktop
