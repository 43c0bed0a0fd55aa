/*
 * Finds the name this computer goes by on the local link. Avahi is asked first and the system host
 * name is read only if Avahi gives nothing. Either one then goes through bonjour_hostname_from,
 * which does the cutting, lower-casing and checking.
 */
#include "lan_discovery/bonjour_hostname.hpp"

#include <array>

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <unistd.h>

#include "common/text.hpp"
#include "lan_discovery/advertisable_host.hpp"

namespace kestrova::lan_discovery {
namespace {

void ignore_state(AvahiClient*, AvahiClientState, void*) {}

// One short-lived client: avahi_client_new fails at once when the daemon or the bus is
// missing, and the name is fetched by a blocking call, so the poll loop never has to run.
std::optional<std::string> avahi_host_label() {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (poll == nullptr) return std::nullopt;
    int error = 0;
    std::optional<std::string> label;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0),
                                           ignore_state, nullptr, &error);
    if (client != nullptr) {
        // Copied into label here, because the string belongs to the client and goes away with it.
        if (const char* name = avahi_client_get_host_name(client)) label = name;
        // The client uses the poll object, so it is freed first.
        avahi_client_free(client);
    }
    avahi_simple_poll_free(poll);
    return label;
}

std::optional<std::string> system_host_name() {
    std::array<char, 256> buffer{};
    // One byte less than the buffer is offered, so the zero-filled last byte ends the string even
    // if the name was truncated.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    return std::string(buffer.data());
}

}  // namespace

std::optional<std::string> bonjour_hostname_from(std::optional<std::string_view> avahi_label,
                                                 std::optional<std::string_view> system_host_name) {
    std::string_view label;
    if (avahi_label) {
        label = *avahi_label;
    } else if (system_host_name) {
        // Without a dot, find gives npos and substr keeps the whole name. "Desk.lan" gives "Desk",
        // which becomes "desk.local" below.
        label = system_host_name->substr(0, system_host_name->find('.'));
    } else {
        return std::nullopt;
    }
    if (label.empty() || label.size() > 63) return std::nullopt;
    std::string name = ascii_lowercase(label) + ".local";
    if (!is_bonjour_local_name(name)) return std::nullopt;
    return name;
}

std::optional<std::string> bonjour_hostname() {
    const auto avahi = avahi_host_label();
    // An Avahi label that fails the checks gives none; the system name is not tried in its place.
    if (avahi) return bonjour_hostname_from(*avahi, std::nullopt);
    const auto system = system_host_name();
    if (!system) return std::nullopt;
    return bonjour_hostname_from(std::nullopt, *system);
}

}  // namespace kestrova::lan_discovery
