#pragma once
// The tray icon's menu and what its entries and clicks do, without any window library: the
// shell builds its native menu from `tray_menu()` and forwards choices and clicks here.
#include <span>
#include <string>
#include <string_view>

namespace kestrin::ui {

// What the tray handlers may ask of the running application.
class TrayHost {
  public:
    virtual ~TrayHost() = default;
    // Shows window `main` and gives it the keyboard focus; does nothing when there is none.
    virtual void show_main_window() = 0;
    // Ends the program with this exit code.
    virtual void request_exit(int code) = 0;
    // An application-wide event to the page.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Menu item identifiers, as the menu handler receives them.
inline constexpr std::string_view tray_id_show = "show";
inline constexpr std::string_view tray_id_update = "update";
inline constexpr std::string_view tray_id_update_check = "update:check";
inline constexpr std::string_view tray_id_update_download = "update:download";
inline constexpr std::string_view tray_id_update_apply = "update:apply";
inline constexpr std::string_view tray_id_quit = "quit";

// The icon's tooltip and the indicator's title: the product name.
inline constexpr std::string_view tray_title = "Kestrin Agent";

enum class TrayEntryKind { item, separator, submenu };

// One entry of the menu. Items and the submenu are built enabled; an entry whose `enabled` is
// false is switched off right after it is built and never switched on again.
struct TrayEntry {
    TrayEntryKind kind = TrayEntryKind::item;
    std::string_view id;     // empty for a separator
    std::string_view label;  // empty for a separator
    bool enabled = true;
    std::span<const TrayEntry> children;  // the submenu's items, in order
};

// The menu, top to bottom: Show Window, separator, Updates (Check / Download / Apply),
// separator, Quit. No keyboard accelerators.
[[nodiscard]] std::span<const TrayEntry> tray_menu();

// A pointer event on the icon, as far as the tray host reports it.
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { down, up };
    Kind kind = Kind::click;
    Button button = Button::left;
    ButtonState state = ButtonState::up;
};

// Acts on the chosen menu item: `show` shows window `main`, `quit` ends the program with code
// 0, the three `update:` items log and announce the wish to the page; any other id does nothing.
// Runs on the shell's event-loop thread.
void handle_tray_menu_event(TrayHost& host, std::string_view id);

// A left click, at the release of the button, does what `show` does; every other pointer event
// does nothing.
void handle_tray_icon_event(TrayHost& host, const TrayIconEvent& event);

}  // namespace kestrin::ui
