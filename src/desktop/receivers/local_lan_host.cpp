/*
 * Finds the host name or address to give to phones on the local network. The route table names the
 * preferred interface, which goes with the list of interface addresses to lan_discovery; when that
 * yields no private IPv4 address, the Bonjour name and then the outbound address are tried.
 * local_lan_host collects the inputs from the system, and local_lan_host_from applies the order to
 * whatever inputs it is given. Steps that find nothing return an empty optional, and an error
 * arises only after the last of them.
 */
#include "desktop/receivers/local_lan_host.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fault_injection.hpp"
#include "common/local_host.hpp"
#include "lan_discovery/bonjour_hostname.hpp"

namespace kestrova::desktop {
namespace {

constexpr std::uint32_t ROUTE_UP = 0x0001;      // RTF_UP
constexpr std::uint32_t ROUTE_REJECT = 0x0200;  // RTF_REJECT: unreachable, prohibit

// The fields are views into `line` and hold only as long as its buffer is unchanged. Runs of
// blanks count as one separator, so no empty field is produced.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        auto end = line.find_first_of(" \t\r", start);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// The number must fill the whole text: "12x" stops at the "x" and gives nothing, and so do a value
// too large for T and, in base 16, a "0x" prefix.
template <typename T>
std::optional<T> whole_number(std::string_view text, int base) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

// The kernel prints the unsigned 32-bit metric with "%d", so metrics above 2^31 read negative.
std::optional<std::uint32_t> route_metric(std::string_view text) {
    // Reading into 64 bits accepts both spellings, and the cast then wraps modulo 2^32: "-1"
    // becomes 4294967295. A metric printed as negative thus ranks as a very high one, not as the
    // best.
    const auto value = whole_number<std::int64_t>(text, 10);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::optional<std::string> default_network_interface_from(const std::filesystem::path& route_file) {
    std::ifstream file(route_file);
    if (!file) return std::nullopt;
    std::optional<std::string> best;
    std::uint32_t best_metric = 0;
    std::string line;
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT; the
    // heading line fails the number checks like any other unreadable line.
    while (std::getline(file, line)) {
        const auto fields = fields_of(line);
        // The mask, at index 7, is the last column used, so eight fields are enough.
        if (fields.size() < 8) continue;
        const auto destination = whole_number<std::uint32_t>(fields[1], 16);
        const auto flags = whole_number<std::uint32_t>(fields[3], 16);
        const auto metric = route_metric(fields[6]);
        const auto mask = whole_number<std::uint32_t>(fields[7], 16);
        if (!destination || !flags || !metric || !mask) continue;
        if (*destination != 0 || *mask != 0 || (*flags & ROUTE_UP) == 0) continue;
        // Unreachable and blackhole defaults (a kill switch's, say) have no interface ("*").
        if ((*flags & ROUTE_REJECT) != 0 || fields[0] == "*") continue;
        // The strict comparison keeps the earlier of two equal routes: with metrics 600, 100 and
        // 100 the second line wins.
        if (!best || *metric < best_metric) {
            // Copied, because the next getline overwrites the text the field points into.
            best = std::string(fields[0]);
            best_metric = *metric;
        }
    }
    return best;
}

std::optional<std::string> default_network_interface() {
    return default_network_interface_from("/proc/net/route");
}

std::optional<std::string> outbound_ipv4_address() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const sys::Fd closer(fd);

    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

    // A UDP connect only picks the route and the source address; no packet leaves.
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);

    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        return std::nullopt;
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) == nullptr) {
        return std::nullopt;
    }
    return std::string(text.data());
}

Result<std::string> local_lan_host_from(const LocalLanHostInputs& inputs) {
    const std::optional<std::string_view> preferred =
        inputs.default_interface ? std::optional<std::string_view>(*inputs.default_interface)
                                 : std::nullopt;
    const auto hosts =
        lan_discovery::interface_hosts_from(inputs.addresses, preferred, inputs.sysfs_net_root);
    if (hosts.private_ipv4) return *hosts.private_ipv4;

    // Calling an empty std::function throws, so each one is tested first; inputs without it simply
    // skip that step.
    if (hosts.has_ipv6 && inputs.bonjour_hostname) {
        if (auto name = inputs.bonjour_hostname()) return *name;
    }

    // The system may well send from a public address, so the answer counts only after the private
    // address check.
    if (inputs.outbound_address) {
        const auto address = inputs.outbound_address();
        if (address && is_private_ipv4(*address)) return *address;
    }
    return fail(std::string(LAN_HOST_UNDETECTED));
}

Result<std::string> local_lan_host() {
    // A failed listing is not an error here: it turns into an empty list and the later steps still
    // get their turn.
    auto addresses = lan_discovery::list_interface_addresses();
    return local_lan_host_from(LocalLanHostInputs{
        .default_interface = default_network_interface(),
        .addresses = addresses ? std::move(*addresses)
                               : std::vector<lan_discovery::InterfaceAddress>{},
        .sysfs_net_root = "/sys/class/net",
        .bonjour_hostname = [] { return lan_discovery::bonjour_hostname(); },
        .outbound_address = [] { return outbound_ipv4_address(); },
    });
}

}  // namespace kestrova::desktop
