/*
 * Couples the advertisement to the receiver log. publish_lan_advertisement hands the registration
 * to the caller, who keeps it and passes it to poll_lan_advertisement repeatedly, since the
 * outcome arrives later as an event. Each poll takes at most one event. Both functions work with
 * an empty log function and then just write nothing.
 */
#include "lan_discovery/advertisement_log.hpp"

#include <fmt/format.h>

namespace kestrova::lan_discovery {

std::string unavailable_line(std::int32_t code) {
    if (code == DNS_SD_ERR_POLICY_DENIED) {
        return fmt::format(
            "Bonjour discovery unavailable ({}): check that avahi-daemon is running and that the "
            "firewall lets mDNS (UDP 5353) through, then reopen pairing or refresh the QR code",
            code);
    }
    return fmt::format("Bonjour discovery unavailable ({})", code);
}

std::string registration_event_line(const RegistrationEvent& event) {
    switch (event.kind) {
        case RegistrationEventKind::announced: return "Bonjour discovery announced";
        case RegistrationEventKind::withdrawn: return "Bonjour discovery withdrawn";
        case RegistrationEventKind::failed: break;
    }
    return unavailable_line(event.error_code);
}

std::optional<LanAdvertisement> publish_lan_advertisement(std::string_view base_url,
                                                          std::uint16_t port,
                                                          std::string_view fingerprint,
                                                          const LogLine& log) {
    auto published =
        LanAdvertisement::publish(base_url, port, fingerprint, ADVERTISED_PROTOCOL_VERSION);
    // Two layers are told apart: an error is logged, while a success holding an empty optional
    // passes silently. The caller gets an empty result either way.
    if (!published) {
        if (log) log(unavailable_line(published.error()));
        return std::nullopt;
    }
    if (published->has_value() && log) log("Bonjour discovery registration requested");
    return std::move(*published);
}

void poll_lan_advertisement(std::optional<LanAdvertisement>& registration, const LogLine& log) {
    if (!registration) return;
    const auto event = registration->take_registration_event();
    if (!event) return;
    // Dropped before the line is written, so the failed registration is gone even if log throws,
    // and later polls return at the first test.
    if (event->kind == RegistrationEventKind::failed) registration.reset();
    if (log) log(registration_event_line(*event));
}

}  // namespace kestrova::lan_discovery
