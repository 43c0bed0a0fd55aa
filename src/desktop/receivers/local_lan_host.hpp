#pragma once
// The host under which phones on the local network reach this computer: what a receiver's
// public address, certificate, advertisement and pairing link carry.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lan_discovery/interface_hosts.hpp"

namespace kestrova::desktop {

inline constexpr std::string_view LAN_HOST_UNDETECTED = "unable to detect this computer's local network address";

// The interface of the IPv4 default route (destination and mask 0.0.0.0, flag up) in
// "/proc/net/route"; with several, the lowest metric, the first of equal ones. Unreachable and
// blackhole defaults do not count. Nothing when the file cannot be read or holds no such route.
std::optional<std::string> default_network_interface();

// The rule above on a given route table file; unreadable lines are skipped.
std::optional<std::string> default_network_interface_from(const std::filesystem::path& route_file);

// The local IPv4 address the system would send from towards the internet: a UDP socket bound to
// 0.0.0.0:0 and connected (nothing is sent) to 8.8.8.8:80. Nothing when the socket cannot be
// made or bound; "0.0.0.0" when the connect found no route.
std::optional<std::string> outbound_ipv4_address();

struct LocalLanHostInputs {
    std::optional<std::string> default_interface;
    std::vector<lan_discovery::InterfaceAddress> addresses;
    std::filesystem::path sysfs_net_root;
    // Asked only when no private IPv4 address was found, since each may block.
    std::function<std::optional<std::string>()> bonjour_hostname;
    std::function<std::optional<std::string>()> outbound_address;
};

// A private IPv4 address of an Ethernet or Wi-Fi interface (the default route's interface
// first), else the Bonjour host name when such an interface has a usable IPv6 address, else the
// private IPv4 address the system would send from. Loopback, link-local and public addresses
// are never given. Error: LAN_HOST_UNDETECTED.
Result<std::string> local_lan_host_from(const LocalLanHostInputs& inputs);

// The rule above on this computer.
Result<std::string> local_lan_host();

}  // namespace kestrova::desktop
