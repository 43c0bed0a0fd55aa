#pragma once
// This computer's Bonjour host name ("<label>.local"): a second name for the receiver's
// certificate and a choice for the desktop's receiver address.

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::lan_discovery {

// The host name Avahi publishes; when Avahi cannot be asked (no daemon, no system bus), the
// first label of the system host name. Lower-cased, with ".local" appended, and given only
// when it passes is_bonjour_local_name.
std::optional<std::string> bonjour_hostname();

// The rule above on given sources: the Avahi label when present, else the system host name.
// A label of more than 63 bytes gives none.
std::optional<std::string> bonjour_hostname_from(std::optional<std::string_view> avahi_label,
                                                 std::optional<std::string_view> system_host_name);

}  // namespace kestrova::lan_discovery
