/*
 * Checks links before starting the system's handler for them, and sends desktop notifications
 * through a GApplication. open_url refuses anything is_openable_url rejects, then launches the
 * default program with a launch context that has the program's own variables removed. Failures
 * come back as text in std::expected.
 */
#include "desktop/facilities.hpp"

#include <gio/gio.h>

#include <memory>

#include "desktop/gobject_ref.hpp"
#include "platform/environment.hpp"

namespace kestrin::desktop {

bool is_openable_url(std::string_view url) {
    // With G_URI_FLAGS_NONE only absolute URIs parse. A relative or malformed one yields null and
    // is refused, so "example.com" fails for want of a scheme.
    GUri* parsed = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
    const char* host = g_uri_get_host(parsed);
    const bool web = (scheme == "http" || scheme == "https") && host && *host;
    // "mailto:" with nothing after it has an empty path and is refused.
    const bool mail = scheme == "mailto" && *g_uri_get_path(parsed) != '\0';
    g_uri_unref(parsed);
    return web || mail;
}

std::expected<void, std::string> open_url(std::string_view url) {
    if (!is_openable_url(url)) return std::unexpected("URL not allowed: " + std::string(url));
    // The program it starts gets the environment the program's own children get: without the
    // variables the program set for itself (the painting choice is for WebKit, not for a browser).
    const GObjectRef<GAppLaunchContext> context(g_app_launch_context_new());
    // Each name is unset in the context only, so the launched program inherits everything else.
    for (const auto& name : platform::own_env_names())
        g_app_launch_context_unsetenv(context.get(), name.c_str());
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), context.get(), &error)) {
        // GLib may fail without filling `error`.
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return {};
}

std::expected<void, std::string> send_notification(GApplication* app, std::string_view title,
                                                   std::string_view body) {
    if (!app) return std::unexpected(std::string("No application"));
    GNotification* notification = g_notification_new(std::string(title).c_str());
    g_notification_set_body(notification, std::string(body).c_str());
    // The notification is sent with no id.
    g_application_send_notification(app, nullptr, notification);
    g_object_unref(notification);
    return {};
}

}  // namespace kestrin::desktop
