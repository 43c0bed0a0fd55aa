/*
 * Picks a private IPv4 address from the network interfaces and notes whether IPv6 is usable.
 * interface_hosts runs the whole path: list_interface_addresses turns the system's list into plain
 * values, and interface_hosts_from filters them, asking interface_kind about the interface names
 * it meets. The filter takes the address list and the sysfs root as arguments, so it can also run
 * on made-up data.
 */
#include "lan_discovery/interface_hosts.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <system_error>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "common/io_error.hpp"
#include "common/local_host.hpp"
#include "common/text.hpp"

namespace kestrova::lan_discovery {
namespace {

// The error_code overload reports a failure instead of throwing, so a path that cannot be examined
// counts as absent.
bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Names come from the kernel, or from a test; neither may walk out of the sysfs folder.
bool safe_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// IPv4 text fails the parse and gives false, which interface_hosts_from relies on. Link-local
// addresses such as fe80::1 pass.
bool usable_ipv6(const std::string& text) {
    std::array<std::uint8_t, 16> a{};
    if (::inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return false;
    static constexpr std::array<std::uint8_t, 16> unspecified{};
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                        a[10] == 0xFF && a[11] == 0xFF;
    return a != unspecified && a != loopback && !mapped && a[0] != 0xFF;
}

}  // namespace

InterfaceKind interface_kind(const std::filesystem::path& sysfs_net_root, std::string_view name) {
    if (!safe_name(name)) return InterfaceKind::other;
    const auto folder = sysfs_net_root / std::string(name);
    if (!present(folder / "device")) return InterfaceKind::other;
    // Asked before the type is read, since Wi-Fi interfaces commonly report type 1 too and would
    // be taken for Ethernet.
    if (present(folder / "wireless") || present(folder / "phy80211")) return InterfaceKind::wifi;
    std::ifstream type_file(folder / "type");
    std::string type;
    if (type_file && std::getline(type_file, type) && trim(type) == "1") {
        return InterfaceKind::ethernet;
    }
    return InterfaceKind::other;
}

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return fail("unable to list network interfaces: " + os_error_text(errno));
    }
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may return an entry that has no address.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        std::array<char, INET6_ADDRSTRLEN> text{};
        const int family = entry->ifa_addr->sa_family;
        const void* raw = nullptr;
        if (family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        } else if (family == AF_INET6) {
            // Only the address is taken, not the scope id, so a link-local entry carries no
            // "%eth0" suffix.
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        } else {
            continue;
        }
        if (::inet_ntop(family, raw, text.data(), text.size()) == nullptr) continue;
        // The name and the text are copied into strings, so the result stays valid after the list
        // is freed.
        addresses.push_back(InterfaceAddress{entry->ifa_name, (entry->ifa_flags & IFF_UP) != 0,
                                             (entry->ifa_flags & IFF_RUNNING) != 0, text.data()});
    }
    ::freeifaddrs(list);
    return addresses;
}

InterfaceHosts interface_hosts_from(const std::vector<InterfaceAddress>& addresses,
                                    std::optional<std::string_view> preferred_interface,
                                    const std::filesystem::path& sysfs_net_root) {
    std::map<std::string, bool, std::less<>> lan_interface;  // sysfs is read once per name
    const auto is_lan = [&](const std::string& name) {
        auto found = lan_interface.find(name);
        if (found == lan_interface.end()) {
            found = lan_interface
                        .emplace(name, interface_kind(sysfs_net_root, name) != InterfaceKind::other)
                        .first;
        }
        return found->second;
    };

    InterfaceHosts hosts;
    std::optional<std::string> first_any;
    std::optional<std::string> first_preferred;
    for (const auto& entry : addresses) {
        if (entry.name.empty() || entry.address.empty() || !entry.up || !is_lan(entry.name)) {
            continue;
        }
        // IPv4 needs the interface to be up but not running. A public IPv4 address falls to the
        // other branch, where usable_ipv6 turns it down.
        if (is_private_ipv4(entry.address)) {
            if (!first_any) first_any = entry.address;
            if (!first_preferred && preferred_interface && entry.name == *preferred_interface) {
                first_preferred = entry.address;
            }
        } else if (entry.running && usable_ipv6(entry.address)) {
            hosts.has_ipv6 = true;
        }
    }
    hosts.private_ipv4 = first_preferred ? first_preferred : first_any;
    return hosts;
}

InterfaceHosts interface_hosts(std::optional<std::string_view> preferred_interface) {
    const auto addresses = list_interface_addresses();
    if (!addresses) return {};
    return interface_hosts_from(*addresses, preferred_interface, "/sys/class/net");
}

}  // namespace kestrova::lan_discovery
