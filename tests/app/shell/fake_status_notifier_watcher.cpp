// A StatusNotifierWatcher of the test's own, standing in for a desktop's tray host on a private
// session bus: it owns org.kde.StatusNotifierWatcher, accepts item registrations, reports a host
// as present and lists the registered items. Each registration is printed as
// "registered {service}{path}" on standard output.
//
//     kestrova-fake-sni-watcher        (until SIGTERM or SIGINT)

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Answers a tray item's D-Bus calls from one main loop. main registers the object described by
// this XML with on_call and on_property as its handlers, and only then asks for the bus name, so a
// client that sees the name owned finds the object already there. Both handlers get the same
// Watcher from main's stack: on_call appends to its items and on_property reads them. They run on
// the thread that runs the loop, so the list needs no lock.
constexpr const char* WATCHER_INTERFACE = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  </interface>
</node>)";

struct Watcher {
    std::vector<std::string> items;
    GMainLoop* loop = nullptr;
};

// Both declared methods take a single string, so the argument is unpacked before the method name
// is looked at. A host registration changes nothing and just gets the empty reply.
void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* watcher = static_cast<Watcher*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        // An item names either its object path (on the sender's connection) or a bus name.
        const std::string entry = service[0] == '/' ? std::string(sender) + service : std::string(service);
        // From sender ":1.7", "/StatusNotifierItem" is kept as ":1.7/StatusNotifierItem", while
        // "org.example.Item" is kept unchanged. A service registered twice is listed twice.
        watcher->items.push_back(entry);
        std::printf("registered %s\n", entry.c_str());
        // Standard output to a pipe is block buffered; without the flush a reader would wait for a
        // line already printed.
        std::fflush(stdout);
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", entry.c_str()), nullptr);
    }
    // Each call needs exactly one reply, or its caller waits until its timeout; null sends an
    // empty one.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Names not matched here fall through to the item list, so a property added to the XML needs its
// own branch before it. With no items the typed builder still yields a valid empty array.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer data) {
    const auto* watcher = static_cast<const Watcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string& item : watcher->items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
}

// Runs as a main loop source rather than inside a signal handler, which is why it may call GLib.
gboolean on_signal(gpointer data) {
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    Watcher watcher;
    watcher.loop = g_main_loop_new(nullptr, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_INTERFACE, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &watcher, nullptr,
                                      &error);
    // The outcome arrives through the loop: "ready" is printed once the name is held, and the
    // second callback ends the process with status 1 if it is not obtained or is lost later.
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            std::fprintf(stderr, "the watcher name is taken\n");
            std::exit(1);
        },
        nullptr, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, &watcher);
    g_unix_signal_add(SIGINT, on_signal, &watcher);
    g_main_loop_run(watcher.loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_loop_unref(watcher.loop);
    return 0;
}
