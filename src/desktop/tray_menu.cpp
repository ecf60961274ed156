#include "desktop/tray_menu.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "desktop/callback_guard.hpp"

namespace kestrin::desktop {
namespace {

using ui::TrayEntry;
using ui::TrayEntryKind;

constexpr const char* id_key = "kestrin-tray-id";
constexpr std::string_view no_widget = "GTK returned no widget";

// What an item's "activate" needs; freed with the item.
struct ItemTarget {
    ui::TrayHost* host;
    std::string_view id;  // points into the static menu table
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
    // A tray host may send a click for an entry it shows greyed out (dbusmenu forwards it as an
    // activation); a switched-off entry cannot be chosen.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
    const auto* target = static_cast<ItemTarget*>(data);
    guard_callback("Handling a tray menu entry",
                   [target] { ui::handle_tray_menu_event(*target->host, target->id); });
}

void free_item_target(gpointer data, GClosure* /*closure*/) {
    delete static_cast<ItemTarget*>(data);
}

// Takes the floating reference of a new widget, so that it is freed if a later step fails.
WidgetRef own(GtkWidget* widget) {
    return own_floating(widget);
}

void tag(GtkWidget* widget, std::string_view id) {
    g_object_set_data_full(G_OBJECT(widget), id_key, g_strndup(id.data(), id.size()), g_free);
}

std::expected<WidgetRef, std::string> make_item(ui::TrayHost& host, const TrayEntry& entry) {
    // Plain labels: no mnemonic, no accelerator.
    WidgetRef item = own(gtk_menu_item_new_with_label(std::string(entry.label).c_str()));
    if (!item) return std::unexpected(fmt::format("Failed to create menu item: {}", no_widget));
    tag(item.get(), entry.id);
    g_signal_connect_data(item.get(), "activate", G_CALLBACK(on_item_activate),
                          new ItemTarget{&host, entry.id}, free_item_target, GConnectFlags{});
    return item;
}

std::expected<WidgetRef, std::string> make_separator() {
    WidgetRef separator = own(gtk_separator_menu_item_new());
    if (!separator) return std::unexpected(fmt::format("Failed to create separator: {}", no_widget));
    return separator;
}

// The submenu's items are built enabled and those meant to be off are switched off at once,
// before the submenu that holds them exists.
std::expected<WidgetRef, std::string> make_submenu(ui::TrayHost& host, const TrayEntry& entry) {
    std::vector<WidgetRef> children;
    for (const auto& child : entry.children) {
        auto item = make_item(host, child);
        if (!item) return std::unexpected(std::move(item.error()));
        children.push_back(std::move(*item));
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (!entry.children[i].enabled) gtk_widget_set_sensitive(children[i].get(), FALSE);
    }
    WidgetRef holder = own(gtk_menu_item_new_with_label(std::string(entry.label).c_str()));
    WidgetRef submenu = own(gtk_menu_new());
    if (!holder || !submenu) {
        return std::unexpected(fmt::format("Failed to create update submenu: {}", no_widget));
    }
    for (auto& child : children) gtk_menu_shell_append(GTK_MENU_SHELL(submenu.get()), child.get());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder.get()), submenu.get());
    tag(holder.get(), entry.id);
    return holder;
}

std::expected<WidgetRef, std::string> make_entry(ui::TrayHost& host, const TrayEntry& entry) {
    switch (entry.kind) {
        case TrayEntryKind::separator:
            return make_separator();
        case TrayEntryKind::submenu:
            return make_submenu(host, entry);
        case TrayEntryKind::item:
            break;
    }
    auto item = make_item(host, entry);
    if (item && !entry.enabled) gtk_widget_set_sensitive(item->get(), FALSE);
    return item;
}

}  // namespace

std::expected<WidgetRef, std::string> build_tray_menu(ui::TrayHost& host) {
    std::vector<WidgetRef> entries;
    for (const auto& entry : ui::tray_menu()) {
        auto widget = make_entry(host, entry);
        if (!widget) return std::unexpected(std::move(widget.error()));
        entries.push_back(std::move(*widget));
    }
    WidgetRef menu = own(gtk_menu_new());
    if (!menu) return std::unexpected(fmt::format("Failed to create menu: {}", no_widget));
    for (auto& entry : entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), entry.get());
    gtk_widget_show_all(menu.get());
    return menu;
}

std::string tray_item_id(GtkWidget* item) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), id_key));
    return id == nullptr ? std::string() : std::string(id);
}

}  // namespace kestrin::desktop
