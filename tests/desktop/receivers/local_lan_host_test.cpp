/*
 * Checks how the desktop chooses the host name or address that phones are given. The choice runs
 * through three steps: a private IPv4 address on a real LAN port, with the default interface
 * first, then the Bonjour name if such a port has a usable IPv6 address, then the address that
 * outbound traffic uses. If none of them fits, the result is a fixed error. The interface list, a
 * sysfs folder and both fallbacks are passed in, so these tests do not depend on the machine's
 * network. The default interface is read from a route table, tested separately on written files,
 * and the last test runs the real detection.
 */
#include "desktop/receivers/local_lan_host.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/local_host.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::desktop {
namespace {

using lan_discovery::InterfaceAddress;

// Only the running flag can be switched off, which one case uses to show that an address on an
// idle port is passed over.
InterfaceAddress up(std::string name, std::string address, bool running = true) {
    return InterfaceAddress{std::move(name), true, running, std::move(address)};
}

// A /sys/class/net of our own: two Ethernet ports, one Wi-Fi card and virtual links that also
// report type 1, among them one named like a macOS port.
class LocalLanHost : public ::testing::Test {
protected:
    // Lays out one interface the way sysfs does, with the type number in a file. For device and
    // wireless an empty folder is enough here, where real sysfs has a link or a filled folder.
    void add(const std::string& name, const std::string& type, bool device, bool wireless = false) {
        const auto folder = root() / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "type") << type << "\n";
        // This entry is what sets a hardware port apart from a virtual link that reports the same
        // type 1.
        if (device) std::filesystem::create_directories(folder / "device");
        if (wireless) std::filesystem::create_directories(folder / "wireless");
    }
    std::filesystem::path root() const { return scratch_ / "net"; }

    // Runs before each test of the fixture, so each starts with the same seven interfaces. The
    // address lists in the tests must use these names to be judged as LAN ports or not.
    void SetUp() override {
        add("enp3s0", "1", true);
        add("enp4s0", "1", true);
        add("wlp2s0", "1", true, true);
        add("docker0", "1", false);
        add("en0", "1", false);
        // Has a device entry, unlike docker0 and en0, so its type is what must rule it out.
        add("tun0", "65534", true);
        add("lo", "772", false);
    }

    // GoogleTest builds a new fixture object for each test, so the folder tree is not shared
    // between tests.
    testing::ScratchFolder scratch_;
};

// One row holds all the inputs and the outcome. The sysfs folder is the same for each row and
// comes from the fixture.
struct HostCase {
    const char* what;
    std::optional<std::string> default_interface;
    std::vector<InterfaceAddress> addresses;
    std::optional<std::string> bonjour_name;
    std::optional<std::string> outbound;  // none: the probe socket could not be bound
    std::optional<std::string> expected;  // none: the detection error
};

TEST_F(LocalLanHost, PicksTheHostPhonesCanReach) {
    const std::vector<HostCase> cases{
        {"the default interface's private address beats one listed earlier",
         "wlp2s0",
         {up("enp3s0", "192.168.1.20"), up("wlp2s0", "10.0.0.5")},
         "desk.local",
         "192.168.1.20",
         "10.0.0.5"},
        {"without a default interface the first private address listed",
         std::nullopt,
         {up("lo", "127.0.0.1"), up("enp4s0", "172.16.4.9"), up("wlp2s0", "10.0.0.5")},
         std::nullopt,
         std::nullopt,
         "172.16.4.9"},
        {"a default interface that is not a LAN port does not stop the search",
         "tun0",
         {up("tun0", "10.8.0.2"), up("enp3s0", "192.168.1.20")},
         std::nullopt,
         std::nullopt,
         "192.168.1.20"},
        {"link-local IPv4 with a global IPv6 address gives the Bonjour name",
         "enp3s0",
         {up("enp3s0", "169.254.10.20"), up("enp3s0", "2001:db8::20")},
         "desk.local",
         "192.168.1.20",
         "desk.local"},
        {"no Bonjour name falls through to the outbound address",
         "enp3s0",
         {up("enp3s0", "169.254.10.20"), up("enp3s0", "2001:db8::20")},
         std::nullopt,
         "192.168.7.7",
         "192.168.7.7"},
        {"IPv6 on an interface that is not running does not count",
         "enp3s0",
         {up("enp3s0", "2001:db8::20", false)},
         "desk.local",
         "10.1.2.3",
         "10.1.2.3"},
        {"IPv6 on a virtual link does not count",
         std::nullopt,
         {up("docker0", "fd00::1"), up("en0", "2001:db8::9")},
         "desk.local",
         std::nullopt,
         std::nullopt},
        {"no LAN interface: the address the default route sends from",
         "tun0",
         {up("docker0", "172.17.0.1"), up("en0", "192.168.50.2"), up("tun0", "10.8.0.2")},
         "desk.local",
         "192.168.1.30",
         "192.168.1.30"},
        {"only public and loopback addresses",
         "enp3s0",
         {up("lo", "127.0.0.1"), up("lo", "::1"), up("enp3s0", "203.0.113.7")},
         std::nullopt,
         "203.0.113.7",
         std::nullopt},
        {"an outbound loopback address is refused",
         std::nullopt,
         {up("lo", "127.0.0.1")},
         std::nullopt,
         "127.0.0.1",
         std::nullopt},
        {"an outbound link-local address is refused",
         "enp3s0",
         {up("enp3s0", "169.254.1.1")},
         std::nullopt,
         "169.254.1.1",
         std::nullopt},
        {"no route: the socket stays on 0.0.0.0",
         std::nullopt,
         {},
         "desk.local",
         "0.0.0.0",
         std::nullopt},
        {"the probe socket cannot be bound",
         std::nullopt,
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows share the same check lines, so without this a failure would not say which row
        // it belongs to.
        SCOPED_TRACE(c.what);
        const auto host = local_lan_host_from(LocalLanHostInputs{
            .default_interface = c.default_interface,
            .addresses = c.addresses,
            .sysfs_net_root = root(),
            .bonjour_hostname = [&] { return c.bonjour_name; },
            .outbound_address = [&] { return c.outbound; },
        });
        // The ASSERT lines keep an empty result from being read, but they also leave the test, so
        // rows after a failing one do not run.
        if (c.expected) {
            ASSERT_TRUE(host.has_value()) << host.error();
            EXPECT_EQ(*host, *c.expected);
        } else {
            ASSERT_FALSE(host.has_value()) << *host;
            EXPECT_EQ(host.error(), "unable to detect this computer's local network address");
        }
    }
}

// Both fallbacks may block (the Avahi daemon, the routing lookup); an interface address must
// not wait on them.
TEST_F(LocalLanHost, AsksTheFallbacksOnlyWhenNeeded) {
    // The counters are not reset between the three runs, so the numbers expected below are running
    // totals.
    int bonjour_calls = 0;
    int outbound_calls = 0;
    const auto run = [&](std::vector<InterfaceAddress> addresses) {
        return local_lan_host_from(LocalLanHostInputs{
            .default_interface = std::nullopt,
            .addresses = std::move(addresses),
            .sysfs_net_root = root(),
            .bonjour_hostname = [&]() -> std::optional<std::string> {
                ++bonjour_calls;
                return "desk.local";
            },
            .outbound_address = [&]() -> std::optional<std::string> {
                ++outbound_calls;
                return "10.0.0.1";
            },
        });
    };
    // A global IPv6 address is listed as well, but the private IPv4 address settles the matter
    // before either fallback is asked.
    EXPECT_EQ(run({up("enp3s0", "192.168.1.20"), up("enp3s0", "2001:db8::20")}), "192.168.1.20");
    EXPECT_EQ(bonjour_calls, 0);
    EXPECT_EQ(outbound_calls, 0);
    // With only IPv6 on the port the name is looked up once, and because it is found the outbound
    // address is not asked for.
    EXPECT_EQ(run({up("enp3s0", "2001:db8::20")}), "desk.local");
    EXPECT_EQ(bonjour_calls, 1);
    EXPECT_EQ(outbound_calls, 0);
    EXPECT_EQ(run({}), "10.0.0.1");
    EXPECT_EQ(bonjour_calls, 1);  // no usable IPv6 address, so no name is looked up
    EXPECT_EQ(outbound_calls, 1);
}

// The first line of Linux's /proc/net/route, which the reader has to pass over without taking it
// for a route.
constexpr const char* ROUTE_HEADING =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string route(const std::string& iface, const std::string& destination,
                  const std::string& flags, const std::string& metric, const std::string& mask) {
    // The blanks before the line end imitate the kernel's padding to a fixed width, so the reader
    // must cope with them after the last field.
    return iface + "\t" + destination + "\t0101A8C0\t" + flags + "\t0\t0\t" + metric + "\t" + mask +
           "\t0\t0\t0                                                                            \n";
}

// A line counts as a default route when destination and mask are both zero, the up bit is set and
// it names a real interface. Among those the lowest metric wins.
TEST(DefaultNetworkInterface, ReadsTheDefaultRouteOfTheRouteTable) {
    struct RouteCase {
        const char* what;
        std::string table;
        std::optional<std::string> expected;
    };
    const std::vector<RouteCase> cases{
        {"the lowest metric of several default routes",
         std::string(ROUTE_HEADING) + route("wlp2s0", "00000000", "0003", "600", "00000000") +
             route("wlp2s0", "0001A8C0", "0001", "600", "00FFFFFF") +
             route("enp3s0", "00000000", "0003", "100", "00000000") +
             route("enp4s0", "00000000", "0003", "20100", "00000000"),
         "enp3s0"},
        {"equal metrics: the first listed",
         std::string(ROUTE_HEADING) + route("enp4s0", "00000000", "0003", "100", "00000000") +
             route("enp3s0", "00000000", "0003", "100", "00000000"),
         "enp4s0"},
        {"only subnet routes",
         std::string(ROUTE_HEADING) + route("enp3s0", "0001A8C0", "0001", "100", "00FFFFFF") +
             route("docker0", "000011AC", "0001", "0", "0000FFFF"),
         std::nullopt},
        {"half of the address space is no default route",
         std::string(ROUTE_HEADING) + route("tun0", "00000000", "0003", "0", "00000080") +
             route("enp3s0", "00000000", "0003", "100", "00000000"),
         "enp3s0"},
        {"a route that is not up",
         std::string(ROUTE_HEADING) + route("enp3s0", "00000000", "0002", "0", "00000000"),
         std::nullopt},
        {"unreachable and blackhole defaults have no interface",
         std::string(ROUTE_HEADING) + route("*", "00000000", "0201", "0", "00000000") +
             route("*", "00000000", "0001", "1", "00000000") +
             route("wlp2s0", "00000000", "0003", "600", "00000000"),
         "wlp2s0"},
        {"a metric above 2^31, printed negative, ranks high",
         std::string(ROUTE_HEADING) + route("tun0", "00000000", "0003", "-16769024", "00000000") +
             route("enp3s0", "00000000", "0003", "4000", "00000000"),
         "enp3s0"},
        {"bad lines are skipped",
         std::string(ROUTE_HEADING) + "garbage\n\n" + "enp4s0\t00000000\t0003\n" +
             route("enp4s0", "0000000G", "0003", "0", "00000000") +
             route("enp4s0", "00000000", "0003", "1x", "00000000") +
             route("enp4s0", "00000000", "zz", "0", "00000000") +
             route("enp4s0", "00000000", "0003", "0", "0x0") +
             route("enp4s0", "100000000", "0003", "0", "00000000") +
             route("enp3s0", "00000000", "0003", "100", "00000000"),
         "enp3s0"},
        {"an empty table", "", std::nullopt},
    };
    testing::ScratchFolder scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = scratch / "route";
        // Truncating removes the previous row's table. The stream is a temporary, so it is flushed
        // and closed at the end of this statement, before the file is read.
        std::ofstream(file, std::ios::trunc) << c.table;
        EXPECT_EQ(default_network_interface_from(file), c.expected);
    }
    // An unreadable table gives the same answer as one without a default route, not an error.
    EXPECT_EQ(default_network_interface_from(scratch / "missing"), std::nullopt);
}

// On this machine, whatever its network: a host a phone could use, or the detection error.
TEST(LocalLanHostOnThisComputer, GivesAUsableHostOrTheError) {
    // A machine without a route may give no address, which is accepted. If there is one, it must
    // parse as dotted IPv4.
    if (const auto outbound = outbound_ipv4_address()) {
        in_addr parsed{};
        EXPECT_EQ(::inet_pton(AF_INET, outbound->c_str(), &parsed), 1) << *outbound;
    }
    (void)default_network_interface();
    // Either outcome passes, since the test cannot know the network. What it rules out is a public
    // or loopback address, or a different error text.
    const auto host = local_lan_host();
    if (host) {
        EXPECT_TRUE(is_private_ipv4(*host) || host->ends_with(".local")) << *host;
    } else {
        EXPECT_EQ(host.error(), "unable to detect this computer's local network address");
    }
}

}  // namespace
}  // namespace kestrova::desktop
