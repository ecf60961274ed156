#pragma once
// The tray shown from icon files: the icon set written out beside agent.db (the tray host
// reads its icon from a file) and the tray built. GTK main thread only.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/tray.hpp"
#include "ui/tray_model.hpp"

namespace kestrin::desktop {

// The icons go to `data_dir`, the folder of agent.db. The error text ends the start-up ("Failed
// to get app local data dir" when there is no such folder, "Failed to create tray icon: {}", or
// the tray's own).
[[nodiscard]] std::expected<Tray, std::string> show_tray_from_icon_files(
    ui::TrayHost& host, const std::optional<std::filesystem::path>& data_dir);

}  // namespace kestrin::desktop
