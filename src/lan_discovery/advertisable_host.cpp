/*
 * Decides whether a host may be advertised: text that parses as IPv4 is judged by its address
 * range alone, any other text by the ".local" name rule.
 */
#include "lan_discovery/advertisable_host.hpp"

#include <algorithm>
#include <string>

#include <arpa/inet.h>

#include "common/local_host.hpp"

namespace kestrova::lan_discovery {
namespace {

bool parses_as_ipv4(std::string_view host) {
    const std::string text(host);
    unsigned char bytes[4];
    return text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), bytes) == 1;
}

}  // namespace

bool is_bonjour_local_name(std::string_view host) {
    constexpr std::string_view suffix = ".local";
    if (!host.ends_with(suffix)) return false;
    const std::string_view label = host.substr(0, host.size() - suffix.size());
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // A dot is not accepted, so "a.b.local" fails.
    return std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

bool is_advertisable_host(std::string_view host) {
    if (parses_as_ipv4(host)) return is_private_ipv4(host);
    return is_bonjour_local_name(host);
}

}  // namespace kestrova::lan_discovery
