#pragma once
// Which hosts count as local to this computer's network: the one test that every receiver
// address passes (desktop sessions, status, the receiver's own certificate host), and the
// private IPv4 ranges that certificates and the LAN advertisement treat specially.

#include <optional>
#include <string_view>

namespace kestrova {

// True for "localhost", names ending in ".localhost" or ".local", loopback (127.0.0.0/8, ::1),
// private IPv4 (10/8, 172.16/12, 192.168/16), link-local (169.254/16, fe80::/10) and
// unique-local (fc00::/7) addresses. The host is compared after trimming white space and
// every surrounding "[" / "]" and lower-casing ASCII. IPv4-mapped IPv6 addresses are not local.
bool is_local_receiver_host(std::optional<std::string_view> host);

// True when the text is a dotted-quad IPv4 address in 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(std::string_view text);

}  // namespace kestrova
