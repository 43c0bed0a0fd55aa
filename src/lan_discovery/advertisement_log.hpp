#pragma once
// The receiver's use of the advertisement: publishing and polling with the log lines the
// receiver log keeps. A DNS-SD failure is only logged; it never fails the receiver or the
// operation that published or polled.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lan_discovery/lan_advertisement.hpp"

namespace kestrova::lan_discovery {

// Writes one receiver log line. The receiver's writer takes the core mutex and skips the
// line when that mutex is poisoned.
using LogLine = std::function<void(std::string_view line)>;

// The protocol version the advertisement carries.
inline constexpr std::uint8_t ADVERTISED_PROTOCOL_VERSION = 2;

// "Bonjour discovery unavailable (<code>)", with advice on the mDNS daemon and firewall for a refusal
// by policy.
std::string unavailable_line(std::int32_t code);

// "Bonjour discovery announced", "Bonjour discovery withdrawn" or the unavailable line.
std::string registration_event_line(const RegistrationEvent& event);

// Publishes with protocol version 2 and logs "Bonjour discovery registration requested" or
// the unavailable line. A receiver that may not be advertised gives none and logs nothing.
std::optional<LanAdvertisement> publish_lan_advertisement(std::string_view base_url,
                                                          std::uint16_t port,
                                                          std::string_view fingerprint,
                                                          const LogLine& log);

// Reads a pending result of the registration, if one is held, and logs it; a failure drops
// (and so deallocates) the registration. A withdrawal is logged and the registration kept.
void poll_lan_advertisement(std::optional<LanAdvertisement>& registration, const LogLine& log);

}  // namespace kestrova::lan_discovery
