#pragma once
// Window `main`: "Kestrin Agent", 1200 x 800, never smaller than 800 x 600, no menu bar, the
// icon set's images, the web view filling it. Closing it ends the program.
#include <string_view>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kestrin::desktop {

inline constexpr std::string_view kWindowTitle = "Kestrin Agent";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 800;
inline constexpr int kWindowMinHeight = 600;

// Makes the window around `view` (not shown yet).
[[nodiscard]] GtkWidget* create_main_window(GtkApplication* app, WebKitWebView* view);

// Shows the window and gives it the keyboard focus.
void present_main_window(GtkWidget* window);

}  // namespace kestrin::desktop
