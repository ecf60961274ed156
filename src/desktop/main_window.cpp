/*
 * Builds the main window around the web view and shows it. create_main_window names the window,
 * sets its title, its default and minimum sizes and its icons from the embedded resources, then
 * packs the view into it. present_main_window shows the window and raises it.
 */
#include "desktop/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <string>

#include "desktop/app_scheme.hpp"

namespace kestrin::desktop {
namespace {

// The window's images at each size the icon set has; the window manager picks one.
GList* icon_list() {
    GList* list = nullptr;
    constexpr std::array<std::string_view, 3> kIcons{"32x32.png", "128x128.png", "128x128@2x.png"};
    for (const auto name : kIcons) {
        const std::string path = std::string(kResourceRoot) + "/icons/" + std::string(name);
        // A missing icon resource is skipped silently. If none load, the list stays null and the
        // icon step is skipped.
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path.c_str(), nullptr))
            list = g_list_append(list, pixbuf);
    }
    return list;
}

}  // namespace

GtkWidget* create_main_window(GtkApplication* app, WebKitWebView* view) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_widget_set_name(window, "main");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_title(GTK_WINDOW(window), std::string(kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kWindowMinWidth;
    hints.min_height = kWindowMinHeight;
    // Only the minimum size is hinted; the null widget makes the hint apply to the whole window.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GList* icons = icon_list()) {
        gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        // The icons also become the default for later windows. GTK keeps its own copies, so the
        // list and its pixbufs are released right after.
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    return window;
}

void present_main_window(GtkWidget* window) {
    // show_all also shows the packed view; present then raises and focuses the window.
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace kestrin::desktop
