/*
 * Runs lists of accepted and refused host strings through two predicates. The wider one takes
 * local names, loopback, link-local and private addresses in IPv4 and IPv6; the narrower one takes
 * private dotted IPv4 only.
 */
#include "common/local_host.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(LocalHost, LocalReceiverHosts) {
    for (const char* host : {"localhost", "LOCALHOST", "box.localhost", "studio-mac.local", "Studio.LOCAL",
                             " studio.local ", "10.1.2.3", "127.0.0.1", "169.254.7.7", "172.16.0.1",
                             "172.31.255.254", "192.168.1.20", "[::1]", "::1", "[fd12::5]", "[fc00::1]",
                             "[fe80::1]", "[febf::1]"}) {
        EXPECT_TRUE(is_local_receiver_host(std::string_view(host))) << host;
    }
    // Several refused addresses sit just past an accepted range: 172.16 to 172.31 pass, so 172.15
    // and 172.32 do not, and fec0 comes right after febf.
    for (const char* host : {"", "172.32.0.1", "172.15.0.1", "192.169.0.1", "8.8.8.8", "0.0.0.0",
                             "100.64.0.1", "[::ffff:192.168.1.2]", "[2001:db8::1]", "[fec0::1]", "[::]",
                             "example.com", "local", "studio.local.example.com", "010.1.2.3"}) {
        EXPECT_FALSE(is_local_receiver_host(std::string_view(host))) << host;
    }
    EXPECT_FALSE(is_local_receiver_host(std::nullopt));
    EXPECT_FALSE(is_local_receiver_host(std::string_view("10.0.0.1\0x", 10)));
}

TEST(LocalHost, PrivateIpv4) {
    for (const char* host : {"10.0.0.1", "172.16.0.1", "172.31.1.1", "192.168.0.1"}) {
        EXPECT_TRUE(is_private_ipv4(host)) << host;
    }
    for (const char* host : {"127.0.0.1", "169.254.1.1", "172.32.0.1", "192.169.0.1", "fd12::5",
                             "studio.local", "10.0.0", ""}) {
        EXPECT_FALSE(is_private_ipv4(host)) << host;
    }
}

}  // namespace
}  // namespace kestrova
