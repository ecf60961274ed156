/*
 * Plays the tray-host side of the StatusNotifier protocol on a bus given by address. It owns the
 * watcher name, serves the watcher object, records each item that registers, and queries or drives
 * those items and their dbusmenu menus. Incoming registrations arrive through GDBus callbacks that
 * write into the heap-held State, which they receive as user data. Outgoing calls go through
 * call_pumped, which runs the main context until the reply comes, because the item may be served
 * from this same thread. Nothing moves on the bus unless the main context runs, so a caller pumps
 * until ready() before expecting items.
 */
#include "desktop/fake_tray_host.hpp"

#include <string_view>

namespace kestrin::testing {

namespace {

// Introspection data for the watcher object. The constructor registers interfaces[0], so the
// watcher interface must stay the first interface in this node.
constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Used as the D-Bus call timeout, and plus one second as the pump's limit. GDBus therefore gives
// up first, and the completion callback still marks the call done before the wait ends.
constexpr int call_timeout_ms = 15000;

// The item lives in this very process and answers on this thread's main context, so a call must
// keep the context running while it waits for the reply.
GVariant* call_pumped(GDBusConnection* connection, const std::string& bus_name, const std::string& path,
                      const char* iface, const char* method, GVariant* args, const GVariantType* reply_type,
                      std::string* error_text = nullptr) {
    // Lives on call_pumped's stack and is written only by the completion callback. done is what
    // the pump polls, reply is an owned reference handed to the caller, and error keeps the GError
    // text after the GError is freed.
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } pending;
    g_dbus_connection_call(
        connection, bus_name.c_str(), path.c_str(), iface, method, args, reply_type, G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error != nullptr) p->error = error->message;
            g_clear_error(&error);
            p->done = true;
        },
        &pending);
    // The pump's result is not checked: if done never turns true, reply stays null and the caller
    // treats the call as failed.
    FakeTrayHost::pump_until([&] { return pending.done; }, std::chrono::milliseconds(call_timeout_ms + 1000));
    if (error_text != nullptr) *error_text = pending.error;
    return pending.reply;
}

}  // namespace

// Held through unique_ptr so that its address stays fixed for the host's life; that address is
// passed as user data to the object registration and to the name-ownership callback.
struct FakeTrayHost::State {
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    // registration and owner are GDBus ids, where 0 means the step never happened, which lets the
    // destructor skip what a failed constructor never set up. owned turns true only from the
    // name-acquired callback.
    guint registration = 0;
    guint owner = 0;
    bool owned = false;
    // Items in the order they registered; a repeated registration is appended again, not merged.
    std::vector<RegisteredItem> items;

    // Answers every method call with an empty reply; only RegisterStatusNotifierItem changes
    // state, while RegisterStatusNotifierHost is accepted and ignored.
    static void on_method(GDBusConnection* /*c*/, const gchar* sender, const gchar* /*path*/,
                          const gchar* /*iface*/, const gchar* method, GVariant* params,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // A path names an object of the caller; a bus name serves the usual path.
            RegisteredItem item = service[0] == '/' ? RegisteredItem{sender, service}
                                                    : RegisteredItem{service, "/StatusNotifierItem"};
            // A call from :1.5 passing "/Tray" records {":1.5", "/Tray"}, while a call passing
            // ":1.7" records {":1.7", "/StatusNotifierItem"}. A bus-name argument is stored as
            // given, not replaced by the sender.
            self->items.push_back(item);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Any name not matched first is answered as RegisteredStatusNotifierItems; the host always
    // reports itself registered, and the protocol version is fixed at 0.
    static GVariant* on_property(GDBusConnection* /*c*/, const gchar* /*sender*/, const gchar* /*path*/,
                                 const gchar* /*iface*/, const gchar* name, GError** /*error*/,
                                 gpointer data) {
        auto* self = static_cast<State*>(data);
        const std::string_view n(name);
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        // Bus name and path are joined, so {":1.5", "/StatusNotifierItem"} becomes
        // ":1.5/StatusNotifierItem"; with no items the array is empty.
        for (const auto& item : self->items) {
            g_variant_builder_add(&builder, "s", (item.bus_name + item.object_path).c_str());
        }
        return g_variant_builder_end(&builder);
    }
};

// Connects as a message-bus client, so GDBus authenticates and registers on the bus before
// returning.
FakeTrayHost::FakeTrayHost(const std::string& bus_address) : state_(std::make_unique<State>()) {
    GError* error = nullptr;
    state_->connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Without a connection every later step is skipped: ids stay 0, owned stays false, and ready()
    // never turns true.
    if (state_->connection == nullptr) {
        g_clear_error(&error);
        return;
    }
    state_->node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    // Static because GDBus keeps this pointer for as long as the object stays registered.
    static const GDBusInterfaceVTable vtable{State::on_method, State::on_property, nullptr, {}};
    state_->registration = g_dbus_connection_register_object(state_->connection, "/StatusNotifierWatcher",
                                                             state_->node->interfaces[0], &vtable,
                                                             state_.get(), nullptr, nullptr);
    // Ownership completes asynchronously: owned flips only when the main context runs the acquired
    // callback. No name-lost callback is given, so owned never returns to false.
    state_->owner = g_bus_own_name_on_connection(
        state_->connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->owned = true; },
        nullptr, state_.get(), nullptr);
}

FakeTrayHost::~FakeTrayHost() {
    // Teardown runs in reverse order: release the name, stop serving the object, free the
    // interface data it was registered with, then close and drop the connection.
    if (state_->owner != 0) g_bus_unown_name(state_->owner);
    if (state_->registration != 0)
        g_dbus_connection_unregister_object(state_->connection, state_->registration);
    if (state_->node != nullptr) g_dbus_node_info_unref(state_->node);
    if (state_->connection != nullptr) {
        g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
        g_object_unref(state_->connection);
    }
}

bool FakeTrayHost::ready() const {
    return state_->owned;
}

// Returns a copy, so the snapshot does not grow while the caller keeps pumping.
std::vector<RegisteredItem> FakeTrayHost::items() const {
    return state_->items;
}

// Reads the property with org.freedesktop.DBus.Properties.Get on the item's own object. Any call
// error, such as an unknown property, yields nullopt.
std::optional<std::string> FakeTrayHost::string_property(const RegisteredItem& item, const char* name) {
    GVariant* reply =
        call_pumped(state_->connection, item.bus_name, item.object_path, "org.freedesktop.DBus.Properties",
                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> out;
    // Object paths are accepted as well as strings, so the Menu property reads through here too;
    // any other type gives nullopt.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        out = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

std::optional<std::string> FakeTrayHost::menu_path(const RegisteredItem& item) {
    return string_property(item, "Menu");
}

namespace {

// Walks a layout node depth first, writing the node's line before its children, with each level
// two spaces deeper than its parent.
void flatten_layout(GVariant* node, const std::string& indent, std::vector<MenuEntryView>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    const gchar* type = nullptr;
    // Defaults apply for missing properties: an absent label prints as "", absent enabled or
    // visible count as true, and an absent type means an ordinary entry.
    const gchar* label = "";
    const gchar* display = "";
    gboolean enabled = TRUE;
    gboolean visible = TRUE;
    // The &s lookups borrow strings held by the dict, so the line is built before the dict is
    // cleared.
    g_variant_dict_lookup(&dict, "type", "&s", &type);
    g_variant_dict_lookup(&dict, "label", "&s", &label);
    g_variant_dict_lookup(&dict, "children-display", "&s", &display);
    g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
    g_variant_dict_lookup(&dict, "visible", "b", &visible);
    std::string line;
    if (type != nullptr && std::string_view(type) == "separator") {
        line = "---";
    } else {
        // Label Open with children-display submenu and enabled false gives "Open" submenu
        // disabled. A separator ignores label and enabled but can still gain hidden.
        line = std::string("\"") + label + "\"" + (std::string_view(display) == "submenu" ? " submenu" : "") +
               (enabled ? " enabled" : " disabled");
    }
    if (!visible) line += " hidden";
    out.push_back({id, indent + line});
    g_variant_dict_clear(&dict);
    const std::string child_indent = indent + "  ";
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child arrives boxed in a variant, so it is unboxed before recursing, and both
        // references are dropped afterwards.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        flatten_layout(child, child_indent, out);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

}  // namespace

// Requests the whole tree from id 0: depth -1 asks for every level, and the empty name list asks
// for every property. A failed call returns an empty list.
std::vector<MenuEntryView> FakeTrayHost::menu_layout(const RegisteredItem& item, const std::string& menu) {
    const gchar* no_names[] = {nullptr};
    GVariant* reply =
        call_pumped(state_->connection, item.bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii^as)", 0, -1, no_names), G_VARIANT_TYPE("(u(ia{sv}av))"));
    std::vector<MenuEntryView> out;
    if (reply == nullptr) return out;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    // The root is the menu itself; its children are the entries.
    std::vector<MenuEntryView> all;
    flatten_layout(root, "", all);
    // Index 0 is the root's own line and is dropped. Erasing two leading spaces lifts every other
    // line one level, so top-level entries lose their indent and submenu children keep two spaces.
    for (std::size_t i = 1; i < all.size(); ++i) {
        all[i].line.erase(0, 2);
        out.push_back(all[i]);
    }
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
}

// Sends Event with "clicked", an int32 0 as data and timestamp 0. Because the call is pumped until
// its reply, the item has handled the event on return; a failed call is ignored.
void FakeTrayHost::click_menu_entry(const RegisteredItem& item, const std::string& menu, int id) {
    GVariant* reply =
        call_pumped(state_->connection, item.bus_name, menu, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

// The reply is discarded; the caller gets only the error text, which is empty on success.
std::string FakeTrayHost::call_item(const RegisteredItem& item, const char* method, GVariant* args) {
    std::string error;
    GVariant* reply = call_pumped(state_->connection, item.bus_name, item.object_path,
                                  "org.kde.StatusNotifierItem", method, args, nullptr, &error);
    if (reply != nullptr) g_variant_unref(reply);
    return error;
}

// done is checked before each iteration, so a condition that already holds returns true without
// pumping. Reaching the deadline returns false.
bool FakeTrayHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Blocks at most until the next source is ready; a short timeout keeps the deadline.
        GSource* tick = g_timeout_source_new(10);
        g_source_set_callback(
            tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

}  // namespace kestrin::testing
