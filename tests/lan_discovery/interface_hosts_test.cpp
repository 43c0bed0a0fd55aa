#include "lan_discovery/interface_hosts.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace kestrova::lan_discovery {
namespace {

// A /sys/class/net of our own making.
class FakeSysfs : public ::testing::Test {
protected:
    void add(const std::string& name, const std::string& type, bool device, bool wireless = false,
             bool phy80211 = false) {
        const auto folder = root() / name;
        std::filesystem::create_directories(folder);
        if (!type.empty()) std::ofstream(folder / "type") << type << "\n";
        if (device) std::filesystem::create_directories(folder / "device");
        if (wireless) std::filesystem::create_directories(folder / "wireless");
        if (phy80211) std::filesystem::create_directories(folder / "phy80211");
    }
    std::filesystem::path root() const { return scratch_ / "net"; }

    void SetUp() override {
        add("enp3s0", "1", true);                  // Ethernet, not named en0
        add("wlp2s0", "1", true, true);            // Wi-Fi
        add("wlan1", "1", true, false, true);      // Wi-Fi known by its phy only
        add("docker0", "1", false);                // a bridge: type 1 but virtual
        add("en0", "1", false);                    // a veth that merely looks like macOS
        add("tun0", "65534", true);
        add("lo", "772", false);
    }

    testing::ScratchFolder scratch_;
};

InterfaceAddress up(std::string name, std::string address, bool running = true) {
    return InterfaceAddress{std::move(name), true, running, std::move(address)};
}

TEST_F(FakeSysfs, TellsEthernetAndWifiBySysfsNotByName) {
    EXPECT_EQ(interface_kind(root(), "enp3s0"), InterfaceKind::ethernet);
    EXPECT_EQ(interface_kind(root(), "wlp2s0"), InterfaceKind::wifi);
    EXPECT_EQ(interface_kind(root(), "wlan1"), InterfaceKind::wifi);
    EXPECT_EQ(interface_kind(root(), "docker0"), InterfaceKind::other);
    EXPECT_EQ(interface_kind(root(), "en0"), InterfaceKind::other);
    EXPECT_EQ(interface_kind(root(), "tun0"), InterfaceKind::other);
    EXPECT_EQ(interface_kind(root(), "lo"), InterfaceKind::other);
    EXPECT_EQ(interface_kind(root(), "missing"), InterfaceKind::other);
    EXPECT_EQ(interface_kind(root(), "../net/enp3s0"), InterfaceKind::other);
    EXPECT_EQ(interface_kind(root(), ".."), InterfaceKind::other);
    EXPECT_EQ(interface_kind(root(), ""), InterfaceKind::other);
}

TEST_F(FakeSysfs, ThePreferredInterfacesAddressElseTheFirstListed) {
    const std::vector<InterfaceAddress> list{up("enp3s0", "192.168.1.20"), up("wlp2s0", "10.0.0.5")};
    EXPECT_EQ(interface_hosts_from(list, "wlp2s0", root()).private_ipv4, "10.0.0.5");
    EXPECT_EQ(interface_hosts_from(list, std::nullopt, root()).private_ipv4, "192.168.1.20");
    // A preferred interface without a private address does not stop the search.
    EXPECT_EQ(interface_hosts_from(list, "wlan1", root()).private_ipv4, "192.168.1.20");
}

TEST_F(FakeSysfs, OnlyPrivateIpv4OfUpLanInterfacesCounts) {
    const std::vector<InterfaceAddress> list{
        up("lo", "127.0.0.1"),
        up("docker0", "172.17.0.1"),
        up("en0", "192.168.50.2"),
        up("tun0", "10.8.0.2"),
        InterfaceAddress{"wlp2s0", false, false, "192.168.0.9"},  // down
        up("enp3s0", "203.0.113.7"),
        up("wlan1", "172.20.1.4", false),  // up but not running still counts for IPv4
    };
    EXPECT_EQ(interface_hosts_from(list, "docker0", root()),
              (InterfaceHosts{"172.20.1.4", false}));
    EXPECT_EQ(interface_hosts_from({}, std::nullopt, root()), InterfaceHosts{});
}

TEST_F(FakeSysfs, Ipv6FlagOnlyForAUsableAddressOfARunningLanInterface) {
    struct Case {
        InterfaceAddress entry;
        bool has_ipv6;
    };
    const Case cases[] = {
        {up("enp3s0", "2001:db8::5"), true},
        {up("wlp2s0", "fe80::1"), true},
        {up("enp3s0", "::1"), false},
        {up("enp3s0", "::"), false},
        {up("enp3s0", "::ffff:192.168.1.20"), false},
        {up("enp3s0", "ff02::1"), false},
        {up("enp3s0", "2001:db8::5", false), false},  // not running
        {InterfaceAddress{"enp3s0", false, true, "2001:db8::5"}, false},  // down
        {up("docker0", "2001:db8::5"), false},
    };
    for (const auto& c : cases) {
        const auto hosts = interface_hosts_from({c.entry}, std::nullopt, root());
        EXPECT_EQ(hosts.has_ipv6, c.has_ipv6) << c.entry.name << " " << c.entry.address;
        EXPECT_FALSE(hosts.private_ipv4.has_value());
    }
}

TEST(InterfaceAddresses, ListsThisComputersLoopback) {
    const auto list = list_interface_addresses();
    ASSERT_TRUE(list.has_value()) << list.error();
    bool loopback = false;
    for (const auto& entry : *list) loopback = loopback || entry.address == "127.0.0.1";
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace kestrova::lan_discovery
