/*
 * Checks how peer addresses become text and how the two listening sockets are set up. The address
 * tests fill sockaddr_storage values through the two helpers and need no network. The listener
 * tests bind real sockets and read their state back from the kernel, so they check what the system
 * holds and not only what the bind call returned.
 */
#include "native_receiver/server/listeners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

// The storage starts zeroed and the port is stored in network byte order, as the socket API
// expects. The text must be a valid dotted address, since the result of inet_pton is not looked
// at.
sockaddr_storage ipv4(const char* text, std::uint16_t port) {
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return storage;
}

// The scope is an interface index and matters for link-local addresses. Left at 0, no "%" part is
// expected in the text.
sockaddr_storage ipv6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_scope_id = scope;
    ::inet_pton(AF_INET6, text, &address.sin6_addr);
    return storage;
}

TEST(PeerText, AddressesAsLogLinesShowThem) {
    EXPECT_EQ(peer_text(ipv4("192.168.1.20", 52114)), "192.168.1.20:52114");
    // A dual-stack socket reports an IPv4 peer in this mapped form, so it has to read the same as
    // the plain address above.
    EXPECT_EQ(peer_text(ipv6("::ffff:192.168.1.20", 52114)), "192.168.1.20:52114");
    EXPECT_EQ(peer_text(ipv6("2001:DB8:0:0:0:0:0:1", 443)), "[2001:db8::1]:443");
    // A single zero group stays "0"; only a longer run, as in the case before, shrinks to "::".
    EXPECT_EQ(peer_text(ipv6("2001:db8:0:1:1:1:1:1", 1)), "[2001:db8:0:1:1:1:1:1]:1");
    EXPECT_EQ(peer_text(ipv6("fe80::1", 8765, 2)), "[fe80::1%2]:8765");
    EXPECT_EQ(peer_text(ipv6("::1", 80)), "[::1]:80");
}

TEST(PeerText, OnlyMappedAddressesAreUnmapped) {
    const auto plain = unmap_ipv4(ipv6("::ffff:10.0.0.7", 9));
    ASSERT_EQ(plain.ss_family, AF_INET);
    // The port has to survive the change of address family.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(plain).sin_port), 9);
    EXPECT_EQ(unmap_ipv4(ipv6("::10.0.0.7", 9)).ss_family, AF_INET6);  // IPv4-compatible, not mapped
    EXPECT_EQ(unmap_ipv4(ipv6("64:ff9b::a00:7", 9)).ss_family, AF_INET6);
}

TEST(Listeners, ControlListenerIsLoopbackAndNonBlocking) {
    auto listener = bind_control_listener();
    ASSERT_TRUE(listener) << listener.error();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(ntohs(address.sin_port), 0);
    EXPECT_NE(::fcntl(listener->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(Listeners, PublicListenerIsDualStackAndMovesPastPortsInUse) {
    auto first = bind_public_listener(0, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    const auto taken = local_port(first->get());
    ASSERT_TRUE(taken);
    // Starts at 1 so that the check below passes only if getsockopt really wrote 0.
    int v6only = 1;
    socklen_t length = sizeof v6only;
    ASSERT_EQ(::getsockopt(first->get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
    EXPECT_EQ(v6only, 0);
    int hops = 0;
    // The length is also an output of getsockopt, so it is set again before the second call.
    length = sizeof hops;
    ASSERT_EQ(::getsockopt(first->get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, &length), 0);
    // With a hop limit of 1 a router drops the packets, which keeps replies on the local link.
    EXPECT_EQ(hops, 1);

    // The taken port alone: no port left. With a range around it: the next free one.
    const auto none = bind_public_listener(*taken, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              fmt::format("no receiver port is available (preferred port {} is already in use)", *taken));
    // Port 65535 has no neighbour: adding 1 and casting to 16 bits would give 0.
    if (*taken < 65535) {
        auto next = bind_public_listener(*taken, PortRange{*taken, static_cast<std::uint16_t>(*taken + 1)});
        // Another process may hold the next port, so either outcome is accepted, each with its
        // exact result.
        if (next) {
            EXPECT_EQ(local_port(next->get()).value(), *taken + 1);
        } else {
            EXPECT_EQ(next.error(),  // someone else holds the neighbour
                      fmt::format("no receiver port is available (preferred port {} is already in use)", *taken));
        }
    }
    ASSERT_TRUE(configure_public_listener(first->get()));
    EXPECT_NE(::fcntl(first->get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace kestrova::native_receiver
