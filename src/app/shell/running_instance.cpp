#include "app/shell/running_instance.hpp"

#include <gio/gio.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/session_bus_address.hpp"

namespace kestrova::app::shell {

namespace {

// The object path under which the application exports its actions: its id with the dots as
// slashes and the dashes as underscores.
std::string object_path(std::string_view application_id) {
    std::string path = "/";
    for (const char c : application_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

bool has_owner(GDBusConnection* bus, const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return true;  // unknown: assume still there
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

}  // namespace

Result<QuitOutcome> quit_running_instance(std::string_view application_id, std::chrono::milliseconds patience) {
    // Without a session bus no instance can hold the name.
    const auto address = session_bus_address();
    if (!address) return QuitOutcome::none_running;
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        const std::string cause = error->message;
        g_error_free(error);
        return failure("unable to reach the session bus", cause);
    }
    const std::string name(application_id);
    // No auto-start: a launch that only asks to quit must not start an instance to quit.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name.c_str(), object_path(application_id).c_str(), "org.gtk.Actions", "Activate",
        g_variant_new_parsed("(%s, @av [], @a{sv} {})", std::string(QUIT_ACTION).c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    Result<QuitOutcome> outcome = QuitOutcome::quit;
    if (reply != nullptr) {
        g_variant_unref(reply);
        // The name goes with the instance's end, after its exit steps.
        const auto end = std::chrono::steady_clock::now() + patience;
        while (has_owner(bus, name)) {
            if (std::chrono::steady_clock::now() >= end) {
                outcome = fail(fmt::format("the running instance was asked to quit but still runs after {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(patience).count()));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        g_error_free(error);
        outcome = QuitOutcome::none_running;
    } else {
        outcome = failure("unable to ask the running instance to quit", error->message);
        g_error_free(error);
    }
    g_object_unref(bus);
    return outcome;
}

}  // namespace kestrova::app::shell
