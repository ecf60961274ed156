#pragma once
// The "shell" facility (opening a link with the system's program) and the "notification"
// facility (a desktop notification), offered to the page on window.kestrin.
#include <expected>
#include <string>
#include <string_view>

typedef struct _GApplication GApplication;

namespace kestrin::desktop {

// Only http and https links (with a host) and mailto addresses are opened.
[[nodiscard]] bool is_openable_url(std::string_view url);

// Opens the link with the user's default program, started without the variables the program set
// for itself. Error: "URL not allowed: {}" for any other kind of link, else the system's text.
[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);

// Shows a desktop notification through the application (nothing shows without a session bus).
[[nodiscard]] std::expected<void, std::string> send_notification(GApplication* app, std::string_view title,
                                                                 std::string_view body);

}  // namespace kestrin::desktop
