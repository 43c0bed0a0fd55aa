/*
 * Tries the ways to hold off sleep one after another and wraps the first one granted in an object
 * whose destructor gives it back. take_platform_sleep_assertion asks login1 over a short-lived
 * system bus connection, and only when that fails goes on to the session services, collecting the
 * causes for the error text. What carries the lock differs: for login1 it is a file descriptor,
 * for a session service an open bus connection plus a cookie. SleepPreventionGuard owns the result
 * and reports its release.
 */
#include "app/sleep_prevention.hpp"

#include <poll.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "app/session_bus_address.hpp"

namespace kestrova::app {
namespace {

// Passed to each method call, the release in ~SessionInhibitor included, so destroying a session
// inhibitor can block its thread for about this long.
constexpr int BUS_TIMEOUT_MS = 2000;

// GLib's error message without the "GDBus.Error:name: " prefix of a remote error, then freed.
std::string take_error_text(GError* error) {
    if (error == nullptr) return "unknown error";
    g_dbus_error_strip_remote_error(error);
    // Copied before the error is freed, since the message belongs to it.
    std::string text = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    return text;
}

// A connection of our own, so a bus that went away or an address changed since is never met
// through a cached shared connection.
Result<GDBusConnection*> connect_to(const std::string& address) {
    GError* error = nullptr;
    // The message-bus flag makes GLib register with the bus and obtain a unique name, without
    // which the bus would not route calls. On success the caller owns the reference and has to
    // close and release it.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) return fail(take_error_text(error));
    // The process lives on when a bus goes away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

Result<GDBusConnection*> connect_system_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) return fail(take_error_text(error));
    // Connecting only reads the address, so it is freed afterwards whether or not the connection
    // succeeded.
    auto connection = connect_to(address);
    g_free(address);
    return connection;
}

// Held while the descriptor login1 gave us is open; login1 drops the lock when we close it and
// we see the far end gone when login1 drops it.
class Login1Inhibitor final : public PlatformSleepAssertion {
public:
    // Takes over the descriptor, which must be valid: the destructor closes it without a check.
    explicit Login1Inhibitor(int fd) : fd_(fd) {}
    ~Login1Inhibitor() override { ::close(fd_); }
    // A copy would close the same descriptor number twice, and by then it might belong to
    // something else.
    Login1Inhibitor(const Login1Inhibitor&) = delete;
    Login1Inhibitor& operator=(const Login1Inhibitor&) = delete;

    bool is_held() const override {
        // No events are requested because poll reports an error, a hang-up or an invalid
        // descriptor regardless. The timeout of 0 makes it return at once; with nothing to report
        // revents stays 0 and the lock counts as held.
        pollfd entry{.fd = fd_, .events = 0, .revents = 0};
        const int ready = ::poll(&entry, 1, 0);
        if (ready < 0) return false;
        return (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }
    std::string_view granted_by() const override { return "login1"; }

private:
    int fd_;
};

Result<std::unique_ptr<PlatformSleepAssertion>> take_login1_inhibitor() {
    auto connection = connect_system_bus();
    if (!connection) return fail(std::move(connection.error()));

    GError* error = nullptr;
    GUnixFDList* descriptors = nullptr;
    // Copied into strings because a string_view does not promise the terminating NUL that
    // g_variant_new needs.
    const std::string what(SLEEP_INHIBITOR_WHAT), who(SLEEP_INHIBITOR_WHO), why(SLEEP_INHIBITOR_WHY),
        mode(SLEEP_INHIBITOR_MODE);
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        *connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", what.c_str(), who.c_str(), why.c_str(), mode.c_str()), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, &descriptors, nullptr, &error);
    // The lock lives in the descriptor, not in the connection.
    g_dbus_connection_close_sync(*connection, nullptr, nullptr);
    g_object_unref(*connection);
    // Checked only after the connection is closed and released, so success and failure share that
    // cleanup.
    if (reply == nullptr) return fail(take_error_text(error));

    // The reply's "h" is not a descriptor but an index into the list that came with the message.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (descriptors != nullptr) {
        fd = g_unix_fd_list_get(descriptors, index, &error);  // a duplicate, ours to close
        g_object_unref(descriptors);
    }
    // With no descriptor list at all, fd is still -1 and error still null, hence the fixed text as
    // the other cause.
    if (fd < 0) return fail(error != nullptr ? take_error_text(error) : std::string("no inhibitor descriptor"));
    return std::unique_ptr<PlatformSleepAssertion>(std::make_unique<Login1Inhibitor>(fd));
}

// A session service's inhibitor: a cookie, held while our connection lives, given back with the
// service's own release call.
struct SessionInhibitorService {
    const char* name;
    const char* path;
    const char* interface;
    const char* release_method;
    // GNOME's call also takes a window and flags; the screensaver's only who and why.
    bool takes_flags;
};

// The release methods differ in case, "Uninhibit" here and "UnInhibit" below, and D-Bus method
// names are case-sensitive.
constexpr SessionInhibitorService GNOME_SESSION_MANAGER = {"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                                           "org.gnome.SessionManager", "Uninhibit", true};
constexpr SessionInhibitorService FREEDESKTOP_SCREENSAVER = {"org.freedesktop.ScreenSaver",
                                                             "/org/freedesktop/ScreenSaver",
                                                             "org.freedesktop.ScreenSaver", "UnInhibit", false};

class SessionInhibitor final : public PlatformSleepAssertion {
public:
    // Takes over the caller's connection reference; the cookie means something only to the service
    // that issued it.
    SessionInhibitor(const SessionInhibitorService& service, GDBusConnection* connection, guint32 cookie)
        : service_(service), connection_(connection), cookie_(cookie) {}
    ~SessionInhibitor() override {
        if (!g_dbus_connection_is_closed(connection_)) {
            // The outcome is ignored, as a destructor has nobody to report it to. NO_AUTO_START
            // keeps the bus from launching a service that has since exited just to release a
            // cookie it never issued.
            GVariant* reply = g_dbus_connection_call_sync(connection_, service_.name, service_.path,
                                                          service_.interface, service_.release_method,
                                                          g_variant_new("(u)", cookie_), nullptr,
                                                          G_DBUS_CALL_FLAGS_NO_AUTO_START, BUS_TIMEOUT_MS, nullptr,
                                                          nullptr);
            if (reply != nullptr) g_variant_unref(reply);
            // Closing alone would end the inhibition too: the service watches our name.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        }
        // Our reference is dropped even when the connection had already closed and the release
        // call was skipped.
        g_object_unref(connection_);
    }
    SessionInhibitor(const SessionInhibitor&) = delete;
    SessionInhibitor& operator=(const SessionInhibitor&) = delete;

    // Reads GLib's local state of the connection without a bus call, so it does not block.
    bool is_held() const override { return !g_dbus_connection_is_closed(connection_); }
    std::string_view granted_by() const override { return service_.name; }

private:
    SessionInhibitorService service_;
    GDBusConnection* connection_;
    guint32 cookie_;
};

Result<std::unique_ptr<PlatformSleepAssertion>> take_session_inhibitor(const std::string& address,
                                                                       const SessionInhibitorService& service) {
    auto connection = connect_to(address);
    if (!connection) return fail(std::move(connection.error()));
    const std::string who(SLEEP_INHIBITOR_WHO), why(SLEEP_INHIBITOR_WHY);
    // GNOME: application id, no toplevel window, reason, flags suspend (4) and idle (8).
    GVariant* arguments = service.takes_flags
                              ? g_variant_new("(susu)", "kestrova-desktop", 0U, why.c_str(), 4U | 8U)
                              : g_variant_new("(ss)", who.c_str(), why.c_str());
    GError* error = nullptr;
    // The call consumes the floating arguments, so they are not released here on either path.
    // NO_AUTO_START makes a service that is not running fail the call, and the caller moves on to
    // the next one.
    GVariant* reply = g_dbus_connection_call_sync(*connection, service.name, service.path, service.interface,
                                                  "Inhibit", arguments, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, BUS_TIMEOUT_MS, nullptr, &error);
    if (reply == nullptr) {
        g_dbus_connection_close_sync(*connection, nullptr, nullptr);
        g_object_unref(*connection);
        return fail(take_error_text(error));
    }
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    // Unlike for login1, the connection stays open: the inhibition ends with it, so it passes to
    // the inhibitor together with the cookie.
    return std::unique_ptr<PlatformSleepAssertion>(std::make_unique<SessionInhibitor>(service, *connection, cookie));
}

}  // namespace

Result<std::unique_ptr<PlatformSleepAssertion>> take_platform_sleep_assertion() {
    std::vector<std::string> causes;
    auto login1 = take_login1_inhibitor();
    if (login1) return login1;
    causes.push_back(fmt::format("login1: {}", login1.error()));

    if (const auto address = session_bus_address()) {
        // GNOME comes first because its flags, 4 | 8 = 12, cover suspend as well as idling. The
        // first grant returns, so two inhibitors are never held at once.
        for (const SessionInhibitorService* service : {&GNOME_SESSION_MANAGER, &FREEDESKTOP_SCREENSAVER}) {
            auto taken = take_session_inhibitor(*address, *service);
            if (taken) return taken;
            causes.push_back(fmt::format("{}: {}", service->name, taken.error()));
        }
    } else {
        causes.emplace_back("session inhibitors: no session bus");
    }

    std::string text = "sleep prevention is unavailable: ";
    // With login1 failing as X and no session bus, the text becomes "sleep prevention is
    // unavailable: login1: X; session inhibitors: no session bus".
    for (std::size_t i = 0; i < causes.size(); ++i) {
        if (i > 0) text += "; ";
        text += causes[i];
    }
    return fail(std::move(text));
}

void SleepPreventionGuard::stop(std::string_view reason) {
    // Moved out first, so the guard is already empty while the release and the console callback
    // run.
    std::unique_ptr<PlatformSleepAssertion> released = std::move(assertion);
    if (released) {
        // Released before the line is written, so the line reports something already done; the
        // count is read before it is reset below.
        released.reset();
        const std::string line =
            fmt::format("sleep prevention released after {} upload(s): {}", upload_count, reason);
        if (console) console(line);
    }
    upload_count = 0;
}

// A dropped inhibitor gives false here while assertion is still set; stop looks only at the
// pointer, so it still clears that one and writes its line.
bool SleepPreventionGuard::is_active() const { return assertion != nullptr && assertion->is_held(); }

}  // namespace kestrova::app
