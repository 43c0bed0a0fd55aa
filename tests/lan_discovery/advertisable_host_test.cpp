#include "lan_discovery/advertisable_host.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrova::lan_discovery {
namespace {

struct HostCase {
    std::string host;
    bool advertisable;
};

TEST(AdvertisableHost, PrivateIpv4AndSingleLabelLocalNamesOnly) {
    const std::string label63(63, 'a');
    const HostCase cases[] = {
        {"10.0.0.5", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"192.168.1.20", true},
        {"172.32.0.1", false},
        {"8.8.8.8", false},
        {"127.0.0.1", false},
        {"169.254.10.1", false},
        {"0.0.0.0", false},
        {"::1", false},
        {"[fd00::1]", false},
        {"fe80::1", false},
        {"mac.local", true},
        {"Studio-Mac-2.local", true},
        {label63 + ".local", true},
        {label63 + "a.local", false},
        {".local", false},
        {"-mac.local", false},
        {"mac-.local", false},
        {"my_mac.local", false},
        {"my.mac.local", false},
        {"mac.LOCAL", false},
        {"mac.local.", false},
        {"mac.lan", false},
        {"localhost", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_advertisable_host(c.host), c.advertisable) << c.host;
    }
}

TEST(AdvertisableHost, TheNameRuleAloneRefusesAddresses) {
    EXPECT_TRUE(is_bonjour_local_name("mac.local"));
    EXPECT_FALSE(is_bonjour_local_name("10.0.0.5"));
}

}  // namespace
}  // namespace kestrova::lan_discovery
