#pragma once
// A desktop notification through the session's notification server
// (org.freedesktop.Notifications), asked without waiting on the main loop. A server that is not
// running may be started by the bus for the call.

#include <functional>
#include <string>

#include <gio/gio.h>

namespace kestrova::app::shell {

// `done(true)` once the server took the notification; `done(false)` when there is no bus, no
// server, or it did not answer within 3 s. Called on the main loop.
void send_desktop_notification(GDBusConnection* bus, const std::string& summary, const std::string& body,
                               std::function<void(bool shown)> done);

}  // namespace kestrova::app::shell
