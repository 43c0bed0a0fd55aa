#pragma once
// This computer's LAN addresses on its Ethernet and Wi-Fi interfaces, for the desktop's choice
// of the receiver address.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrova::lan_discovery {

// One entry of the system's interface address list.
struct InterfaceAddress {
    std::string name;
    bool up = false;
    bool running = false;
    std::string address;  // numeric IPv4 or IPv6 text; entries of other families are left out
};

struct InterfaceHosts {
    std::optional<std::string> private_ipv4;
    bool has_ipv6 = false;  // an Ethernet or Wi-Fi interface has a usable IPv6 address

    bool operator==(const InterfaceHosts&) const = default;
};

enum class InterfaceKind { ethernet, wifi, other };

// Told by sysfs, not by name: Wi-Fi has "wireless" or "phy80211", Ethernet has "type" 1
// (ARPHRD_ETHER). Either must be backed by a device ("device"): bridges, veth pairs, tunnels
// and container links also report type 1 but never reach the phone's network.
InterfaceKind interface_kind(const std::filesystem::path& sysfs_net_root, std::string_view name);

// getifaddrs, in the system's order, IPv4 and IPv6 entries only.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

// Among the up Ethernet and Wi-Fi interfaces: the first private IPv4 address (10/8,
// 172.16/12, 192.168/16) of the preferred interface when it has one, else the first of any,
// in list order; and whether one that is also running has an IPv6 address other than the
// unspecified, loopback, IPv4-mapped and multicast ones.
InterfaceHosts interface_hosts_from(const std::vector<InterfaceAddress>& addresses,
                                    std::optional<std::string_view> preferred_interface,
                                    const std::filesystem::path& sysfs_net_root);

// The rule above on this computer ("/sys/class/net"); a failed listing gives nothing.
InterfaceHosts interface_hosts(std::optional<std::string_view> preferred_interface);

}  // namespace kestrova::lan_discovery
