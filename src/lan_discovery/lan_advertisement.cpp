#include "lan_discovery/lan_advertisement.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>

#include "lan_discovery/announcement.hpp"

namespace kestrova::lan_discovery {

static_assert(DNS_SD_ERR_UNKNOWN == kDNSServiceErr_Unknown);

namespace {

// Avahi's DNS-SD layer prints a two-line warning about itself to stderr at the first call of
// every process that uses it. Set before main, while no other thread can read the environment;
// an explicit setting of the user's is kept.
[[maybe_unused]] const bool compat_warning_silenced = ::setenv("AVAHI_COMPAT_NOWARN", "1", 0) == 0;

constexpr std::int32_t kEmpty = -1;
constexpr std::int32_t kAnnounced = 0;
constexpr std::int32_t kWithdrawn = 1;
constexpr std::int32_t kFailed = 2;

void DNSSD_API reply_thunk(DNSServiceRef service, DNSServiceFlags flags,
                           DNSServiceErrorType error_code, const char* name,
                           const char* service_type, const char* domain, void* context) {
    registration_reply(service, flags, error_code, name, service_type, domain, context);
}

RegistrationEvent failed(std::int32_t code) {
    return RegistrationEvent{RegistrationEventKind::failed, code};
}

}  // namespace

struct LanAdvertisement::Reference {
    DNSServiceRef ref = nullptr;
    explicit Reference(DNSServiceRef r) : ref(r) {}
    ~Reference() { DNSServiceRefDeallocate(ref); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
};

void registration_reply(void* /*service*/, std::uint32_t flags, std::int32_t error_code,
                        const char* /*name*/, const char* /*service_type*/,
                        const char* /*domain*/, void* context) {
    auto* slot = static_cast<RegistrationSlot*>(context);
    if (slot == nullptr) return;
    (void)flags;  // Avahi leaves the add flag clear on an established registration
    slot->event = error_code != 0 ? kFailed : kAnnounced;
    slot->error = error_code;
}

std::expected<std::optional<LanAdvertisement>, std::int32_t> LanAdvertisement::publish(
    std::string_view base_url, std::uint16_t port, std::string_view fingerprint,
    std::uint8_t protocol_version) {
    const auto announcement = announcement_for(base_url, port, fingerprint, protocol_version);
    if (!announcement) return std::optional<LanAdvertisement>{};

    auto slot = std::make_unique<RegistrationSlot>();
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType code = DNSServiceRegister(
        &ref, 0, 0, announcement->instance_name.c_str(), SERVICE_TYPE.data(),
        SERVICE_DOMAIN.data(), nullptr, htons(announcement->port),
        static_cast<std::uint16_t>(announcement->txt_record.size()),
        announcement->txt_record.data(), reply_thunk, slot.get());
    if (code != kDNSServiceErr_NoError) {
        if (ref != nullptr) DNSServiceRefDeallocate(ref);
        return std::unexpected(code);
    }
    if (ref == nullptr) return std::unexpected(DNS_SD_ERR_UNKNOWN);
    return std::optional<LanAdvertisement>(
        LanAdvertisement(std::move(slot), std::make_unique<Reference>(ref)));
}

LanAdvertisement::LanAdvertisement(std::unique_ptr<RegistrationSlot> slot,
                                   std::unique_ptr<Reference> reference)
    : slot_(std::move(slot)), reference_(std::move(reference)) {}

LanAdvertisement::~LanAdvertisement() {
    reference_.reset();  // withdraw before the callback's slot goes
}

LanAdvertisement::LanAdvertisement(LanAdvertisement&& other) noexcept = default;

LanAdvertisement& LanAdvertisement::operator=(LanAdvertisement&& other) noexcept {
    if (this != &other) {
        reference_.reset();
        slot_ = std::move(other.slot_);
        reference_ = std::move(other.reference_);
    }
    return *this;
}

std::optional<RegistrationEvent> LanAdvertisement::take_registration_event() {
    if (!reference_ || !slot_) return std::nullopt;  // moved from

    const int fd = DNSServiceRefSockFD(reference_->ref);
    if (fd < 0) return failed(DNS_SD_ERR_SERVICE_NOT_RUNNING);

    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, 0);
    if (ready < 0) {
        if (errno == EINTR) return std::nullopt;
        return failed(DNS_SD_ERR_SERVICE_NOT_RUNNING);
    }
    if (ready > 0 && (watch.revents & POLLIN) != 0) {
        const DNSServiceErrorType code = DNSServiceProcessResult(reference_->ref);
        if (code != kDNSServiceErr_NoError) return failed(code);
    } else if ((watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return failed(DNS_SD_ERR_SERVICE_NOT_RUNNING);
    }

    const RegistrationSlot taken = std::exchange(*slot_, RegistrationSlot{});
    switch (taken.event) {
        case kAnnounced: return RegistrationEvent{RegistrationEventKind::announced, 0};
        case kWithdrawn: return RegistrationEvent{RegistrationEventKind::withdrawn, 0};
        case kFailed: return failed(taken.error);
        case kEmpty:
        default: return std::nullopt;
    }
}

}  // namespace kestrova::lan_discovery
