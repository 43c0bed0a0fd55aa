// A desktop notification server of the test's own on the session bus: it owns
// org.freedesktop.Notifications and answers Notify with a new id. Each notification is printed
// as "notified {summary} | {body}" on standard output, after "ready" once the name is owned.
//
//     kestrova-fake-notifications        (until SIGTERM or SIGINT)

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Stands in for a desktop's notification service, so that a test can read on standard output what
// was sent to it. main registers an object described by this XML, requests the bus name and runs a
// GLib main loop; from that loop on_call answers the method calls and on_signal ends the run.
constexpr const char* NOTIFICATIONS_INTERFACE = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Raised before use, so the first id sent is 1. Calls arrive on the main loop's thread, so it
// needs no lock.
guint32 next_id = 0;

// GDBus checks calls against the registered XML before they get here, so the last branch can only
// be GetServerInformation.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Notify") == 0) {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // The & forms borrow the strings from parameters instead of copying them, so they must not
        // be freed; a null pointer skips that argument.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                      nullptr);
        std::printf("notified %s | %s\n", summary, body);
        // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not
        // see the line.
        std::fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next_id));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        // A reply is a tuple even for a single value, hence the trailing comma.
        g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@as ['body'],)"));
    } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "kestrova", "1", "1.2"));
    }
}

// Called from the main loop and not inside a signal handler, so ordinary GLib calls are allowed
// here.
gboolean on_signal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(NOTIFICATIONS_INTERFACE, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name finds the object
    // behind it.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                      nullptr, &error);
    // Both callbacks run from the main loop, so "ready" appears only once it is running. Failing
    // to get the name, or losing it later, ends the process with status 1.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            std::fprintf(stderr, "the notifications name is taken\n");
            std::exit(1);
        },
        nullptr, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, loop);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_main_loop_run(loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_loop_unref(loop);
    return 0;
}
