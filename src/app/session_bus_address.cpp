/*
 * Only reads the environment and checks one path; it never connects, so a returned address may
 * still have nobody listening.
 */
#include "app/session_bus_address.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gio/gio.h>

namespace kestrova::app {

std::optional<std::string> session_bus_address() {
    if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named != nullptr && *named != '\0') {
        return std::string(named);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat info{};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            // Bytes a D-Bus address may not hold plainly are percent-encoded: "/run/a b/bus" gives
            // "unix:path=/run/a%20b/bus".
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

}  // namespace kestrova::app
