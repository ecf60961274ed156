/*
 * Holds the tray menu as constant tables and turns menu choices and icon clicks into calls on the
 * TrayHost. The top-level table points its Updates submenu at update_items, so the shell reaches
 * every entry through tray_menu() alone. handle_tray_menu_event tests the show and quit ids first,
 * then looks the id up in update_requests, which pairs each update id with its log line and event
 * name.
 */
#include "ui/tray_model.hpp"

#include <array>

#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::ui {
namespace {

constexpr std::string_view log_target = log::target::kUiTray;

// Download Update and Apply Update are marked disabled, so only Check for Updates can be chosen
// from this submenu.
constexpr std::array<TrayEntry, 3> update_items{{
    {TrayEntryKind::item, tray_id_update_check, "Check for Updates", true, {}},
    {TrayEntryKind::item, tray_id_update_download, "Download Update", false, {}},
    {TrayEntryKind::item, tray_id_update_apply, "Apply Update", false, {}},
}};

constexpr std::array<TrayEntry, 5> menu{{
    {TrayEntryKind::item, tray_id_show, "Show Window", true, {}},
    {TrayEntryKind::separator, {}, {}, true, {}},
    {TrayEntryKind::submenu, tray_id_update, "Updates", true, update_items},
    {TrayEntryKind::separator, {}, {}, true, {}},
    {TrayEntryKind::item, tray_id_quit, "Quit", true, {}},
}};

// The update entries only announce the user's wish; the page decides what to do with it.
struct UpdateRequest {
    std::string_view id;
    std::string_view log_line;
    std::string_view event;
};

// Each id here must match one in update_items; an id found in neither table falls through the
// handler and does nothing.
constexpr std::array<UpdateRequest, 3> update_requests{{
    {tray_id_update_check, "User requested to check for updates", "update:check_requested"},
    {tray_id_update_download, "User requested to download update", "update:download_requested"},
    {tray_id_update_apply, "User requested to apply update", "update:apply_requested"},
}};

}  // namespace

std::span<const TrayEntry> tray_menu() {
    return menu;
}

void handle_tray_menu_event(TrayHost& host, std::string_view id) {
    if (id == tray_id_show) {
        host.show_main_window();
        return;
    }
    if (id == tray_id_quit) {
        host.request_exit(0);
        return;
    }
    for (const auto& request : update_requests) {
        if (id == request.id) {
            log::get(log_target)->info("{}", request.log_line);
            // The payload is the JSON text null: the event carries no data, only the wish itself.
            host.emit(request.event, "null");
            return;
        }
    }
}

void handle_tray_icon_event(TrayHost& host, const TrayIconEvent& event) {
    // Only the release of a left button counts, so a press, a double click or a right click never
    // shows the window.
    if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
        event.state == TrayIconEvent::ButtonState::up) {
        host.show_main_window();
    }
}

}  // namespace kestrin::ui
