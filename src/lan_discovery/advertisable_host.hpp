#pragma once
// Which receiver hosts the LAN advertisement may stand for: private IPv4 addresses and
// single-label ".local" names. Anything else is not on the phone's local network, or not
// reachable by the name DNS-SD resolves to.

#include <string_view>

namespace kestrova::lan_discovery {

// True for an IPv4 address in 10/8, 172.16/12 or 192.168/16, and for "<label>.local" whose
// label is 1 to 63 ASCII letters, digits and "-", neither starting nor ending with "-". The
// suffix must be lower case; IPv6 addresses are never advertised.
bool is_advertisable_host(std::string_view host);

// The name half of the rule above, which the computer's own Bonjour name must pass too.
bool is_bonjour_local_name(std::string_view host);

}  // namespace kestrova::lan_discovery
