#pragma once
// The address of the desktop session's D-Bus, when the session has one: DBUS_SESSION_BUS_ADDRESS,
// else the socket $XDG_RUNTIME_DIR/bus when it exists. Asking GLib for "the" session bus without
// either may start a bus of its own through X11, which the tray and sleep prevention must not.

#include <optional>
#include <string>

namespace kestrova::app {

std::optional<std::string> session_bus_address();

}  // namespace kestrova::app
