/*
 * Checks whether the session bus name can be taken or handed over before the application
 * registers, and later gives that name up. bus_call makes each synchronous call with one bounded
 * wait. bus_name_refusal looks up the name's owner and probes it for GLib's actions interface at
 * the path application_path derives. When that probe fails, it uses describe_holder to name the
 * owning process in its text. release_bus_name asks the bus daemon directly to drop the name.
 */
#include "desktop/bus_name.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>
#include <string>

#include "desktop/gobject_ref.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/process_name.hpp"

namespace kestrin::desktop {
namespace {

constexpr std::string_view kBusNameLogTarget = log::target::kDesktop;
// The bus daemon's own name, used below as both the destination and the interface.
constexpr const char* kDBusName = "org.freedesktop.DBus";
constexpr const char* kDBusPath = "/org/freedesktop/DBus";

struct BusVariantUnref {
    void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using BusVariant = std::unique_ptr<GVariant, BusVariantUnref>;

// One method call with its reply, waiting at most `wait`; the holder is never started for it.
BusVariant bus_call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* method, GVariant* args, const char* reply, std::chrono::milliseconds wait,
                    GError** error) {
    // NO_AUTO_START keeps a bus-activatable service from being launched just to answer. A reply
    // whose type is not `reply` comes back as an error and a null result.
    return BusVariant(g_dbus_connection_call_sync(bus, destination, path, interface, method, args,
                                                  G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(wait.count()), nullptr, error));
}

// The object path GLib gives an application of this name.
std::string application_path(std::string_view name) {
    std::string path = "/";
    // Dots become slashes and dashes become underscores: "org.example.My-App" gives
    // "/org/example/My_App".
    for (const char c : name) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

struct BusNameHolder {
    std::optional<unsigned> pid;
    std::string shown;  // "pid 42, kestrin_agent", or the connection's name when no pid is known
};

BusNameHolder describe_holder(GDBusConnection* bus, const char* unique_name, std::chrono::milliseconds wait) {
    GError* error = nullptr;
    BusVariant pid = bus_call(bus, kDBusName, kDBusPath, kDBusName, "GetConnectionUnixProcessID",
                              g_variant_new("(s)", unique_name), "(u)", wait, &error);
    g_clear_error(&error);
    // When the bus will not tell the pid, the holder is shown by its unique connection name.
    if (!pid) return {std::nullopt, fmt::format("bus connection {}", unique_name)};
    guint32 number = 0;
    g_variant_get(pid.get(), "(u)", &number);
    const auto name = platform::process_name(static_cast<pid_t>(number));
    return {number, name ? fmt::format("pid {}, {}", number, *name) : fmt::format("pid {}", number)};
}

}  // namespace

std::optional<std::string> bus_name_refusal(std::string_view name, std::chrono::milliseconds wait) {
    GError* error = nullptr;
    GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    g_clear_error(&error);
    if (!bus) return std::nullopt;  // no bus: the program runs on its own
    const std::string wanted(name);
    BusVariant owner = bus_call(bus.get(), kDBusName, kDBusPath, kDBusName, "GetNameOwner",
                                g_variant_new("(s)", wanted.c_str()), "(s)", wait, &error);
    // Each error is cleared before &error is reused, because GLib needs it null on entry. A failed
    // GetNameOwner, including a name with no owner, lets the launch go on.
    g_clear_error(&error);
    if (!owner) return std::nullopt;  // free: this launch takes it
    const char* unique_name = nullptr;
    // The borrowed string belongs to `owner`, which stays alive until the function returns.
    g_variant_get(owner.get(), "(&s)", &unique_name);
    // What a launch handed over asks of the holder first: its actions, answered on its main loop.
    const std::string path = application_path(name);
    BusVariant actions = bus_call(bus.get(), unique_name, path.c_str(), "org.gtk.Actions", "DescribeAll",
                                  nullptr, "(a{s(bgav)})", wait, &error);
    // An answer means the holder exports GLib's actions at the application path, so registration
    // can hand the launch over to it.
    if (actions) return std::nullopt;
    const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_error(&error);
    const BusNameHolder holder = describe_holder(bus.get(), unique_name, wait);
    // A timeout points to a holder that hangs; any other error (no such object or interface) means
    // the holder is some other program. The wait is shown in whole seconds: 5000 ms gives 5.
    if (timed_out) {
        const std::string end = holder.pid ? fmt::format("End it (kill {})", *holder.pid) : "End it";
        return fmt::format(
            "The session bus name {} is held by a program that did not answer within {} s ({}): it may "
            "hang. {} or wait until it has ended, then start Kestrin Agent again",
            name, std::chrono::duration_cast<std::chrono::seconds>(wait).count(), holder.shown, end);
    }
    return fmt::format(
        "The session bus name {} is held by another program ({}) that is not Kestrin Agent: end that "
        "program, then start Kestrin Agent again",
        name, holder.shown);
}

void release_bus_name(GApplication* app, std::chrono::milliseconds wait) {
    // Only a registered primary instance owns the name; a remote instance never took it.
    if (!app || !g_application_get_is_registered(app) || g_application_get_is_remote(app)) return;
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    const char* id = g_application_get_application_id(app);
    if (!bus || !id) return;
    GError* error = nullptr;
    BusVariant released = bus_call(bus, kDBusName, kDBusPath, kDBusName, "ReleaseName",
                                   g_variant_new("(s)", id), "(u)", wait, &error);
    // A null result comes with `error` set, so its message can be logged.
    if (!released)
        log::get(kBusNameLogTarget)
            ->warn("Failed to give up the session bus name {}: {}", id, error->message);
    g_clear_error(&error);
}

}  // namespace kestrin::desktop
