/*
 * Sends one notification as an asynchronous D-Bus call and reports through the callback whether a
 * reply came. The callback travels as a heap copy, since the function returns before the answer is
 * there.
 */
#include "app/shell/desktop_notification.hpp"

#include <memory>

namespace kestrova::app::shell {

void send_desktop_notification(GDBusConnection* bus, const std::string& summary, const std::string& body,
                               std::function<void(bool shown)> done) {
    // Here the callback runs before this function returns, so the caller must be ready for it by
    // then.
    if (bus == nullptr) {
        done(false);
        return;
    }
    // (app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout: the
    // server's default).
    GVariant* parameters = g_variant_new("(susss@as@a{sv}i)", "Kestrova Desktop", 0u, "", summary.c_str(), body.c_str(),
                                         g_variant_new_strv(nullptr, 0), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1);
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes the heap copy back, so it is freed once it has run.
            const std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
            // The error's details are dropped: a timeout and a missing server both end as a null
            // reply.
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
            (*done)(reply != nullptr);
        },
        new std::function<void(bool)>(std::move(done)));
}

}  // namespace kestrova::app::shell
