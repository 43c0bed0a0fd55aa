/*
 * Judges a host by its text alone, with no name lookup. The text is normalised, compared with the
 * local names, then tried as IPv4 and as IPv6; whatever matches none of these is not local. The
 * parsers yield bytes in network order, so the range tests read an address from its leading byte.
 */
#include "common/local_host.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <arpa/inet.h>

#include "common/text.hpp"

namespace kestrova {
namespace {

// inet_pton stops at a NUL byte, so a text holding one is no address at all.
std::optional<std::array<uint8_t, 4>> parse_ipv4(const std::string& text) {
    std::array<uint8_t, 4> bytes{};
    if (text.find('\0') != std::string::npos) return std::nullopt;
    // inet_pton returns 0 for malformed text and -1 for an unsupported family; only 1 means the
    // bytes were filled.
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(const std::string& text) {
    std::array<uint8_t, 16> bytes{};
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

bool private_ipv4(const std::array<uint8_t, 4>& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

bool is_local_receiver_host(std::optional<std::string_view> host) {
    if (!host) return false;
    std::string_view view = trim(*host);
    while (!view.empty() && (view.front() == '[' || view.front() == ']')) view.remove_prefix(1);
    while (!view.empty() && (view.back() == '[' || view.back() == ']')) view.remove_suffix(1);
    const std::string name = ascii_lowercase(view);

    if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local")) return true;

    if (const auto v4 = parse_ipv4(name)) {
        const auto& a = *v4;
        return private_ipv4(a) || a[0] == 127 || (a[0] == 169 && a[1] == 254);
    }
    if (const auto v6 = parse_ipv6(name)) {
        const auto& a = *v6;
        static constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
        // Masking with 0xFE lets both fc and fd through; masking with 0xC0 keeps the top two bits,
        // so fe80 to febf match.
        return a == loopback || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
    }
    return false;
}

bool is_private_ipv4(std::string_view text) {
    const auto v4 = parse_ipv4(std::string(text));
    return v4 && private_ipv4(*v4);
}

}  // namespace kestrova
