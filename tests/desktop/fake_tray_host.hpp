#pragma once
// A tray host on a private session bus: owns org.kde.StatusNotifierWatcher, records the items
// that register with it, and reads and drives a registered item and its menu the way a panel
// does (item properties, com.canonical.dbusmenu layout and events). Runs on the thread-default
// main context: call `pump_until` to let the bus traffic flow.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::testing {

struct RegisteredItem {
    std::string bus_name;     // the item's unique name on the bus
    std::string object_path;  // where it serves org.kde.StatusNotifierItem
};

// One entry of a dbusmenu layout, flattened: submenu children indented by two spaces.
struct MenuEntryView {
    int id = 0;
    std::string line;  // `"Label" enabled` / `"Label" disabled` / `---` / `"Label" submenu enabled`
};

class FakeTrayHost {
  public:
    explicit FakeTrayHost(const std::string& bus_address);
    ~FakeTrayHost();
    FakeTrayHost(const FakeTrayHost&) = delete;
    FakeTrayHost& operator=(const FakeTrayHost&) = delete;

    // True once the watcher's name is owned.
    [[nodiscard]] bool ready() const;
    [[nodiscard]] std::vector<RegisteredItem> items() const;

    // A string property of the item ("Title", "IconName", "Status", ...); nullopt when absent.
    [[nodiscard]] std::optional<std::string> string_property(const RegisteredItem& item, const char* name);
    // The item's "Menu" object path property.
    [[nodiscard]] std::optional<std::string> menu_path(const RegisteredItem& item);
    // The menu as the panel would draw it.
    [[nodiscard]] std::vector<MenuEntryView> menu_layout(const RegisteredItem& item, const std::string& menu);
    // Sends a "clicked" event for the menu entry `id`.
    void click_menu_entry(const RegisteredItem& item, const std::string& menu, int id);
    // Calls a method of org.kde.StatusNotifierItem; returns the D-Bus error text, empty on success.
    [[nodiscard]] std::string call_item(const RegisteredItem& item, const char* method, GVariant* args);

    // Iterates the main context until `done` holds or `timeout` passes.
    static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace kestrin::testing
