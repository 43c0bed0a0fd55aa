#pragma once
// One live DNS-SD registration of a receiver ("_kestrova._tcp" in "local."), an entry group of
// an Avahi client. The client's callbacks run on a poll thread of the registration's own, which
// keeps the service registered across a name collision (under Avahi's next alternative name)
// and a restart of avahi-daemon; the owner learns what happened by polling with
// take_registration_event from its own thread, which never waits.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace kestrova::lan_discovery {

// DNS-SD error codes this module reports or tells apart; Avahi's own errors are reported in
// these codes.
inline constexpr std::int32_t DNS_SD_ERR_UNKNOWN = -65537;
inline constexpr std::int32_t DNS_SD_ERR_SERVICE_NOT_RUNNING = -65563;
inline constexpr std::int32_t DNS_SD_ERR_POLICY_DENIED = -65570;

// Shared with the reply callback, under the poll thread's lock. Event -1 empty (nothing since
// the last look), 0 announced, 1 withdrawn, 2 failed; error is the callback's error code. A
// later event replaces one not yet taken.
struct RegistrationSlot {
    std::int32_t event = -1;
    std::int32_t error = 0;
};

enum class RegistrationEventKind { announced, withdrawn, failed };

struct RegistrationEvent {
    RegistrationEventKind kind = RegistrationEventKind::announced;
    std::int32_t error_code = 0;  // the DNS-SD code of a failure, else 0

    bool operator==(const RegistrationEvent&) const = default;
};

// The registration callback, with the context being the RegistrationSlot: a non-zero error
// fails the slot; error 0 announces with the add flag (0x2) and withdraws without it. The
// entry group calls it once established (add), the client when the daemon goes (no add).
void registration_reply(void* service, std::uint32_t flags, std::int32_t error_code,
                        const char* name, const char* service_type, const char* domain,
                        void* context);

class LanAdvertisement {
public:
    // A new registration; none when the receiver may not be advertised (see
    // announcement_for); or the DNS-SD error code of a failed registration.
    static std::expected<std::optional<LanAdvertisement>, std::int32_t> publish(
        std::string_view base_url, std::uint16_t port, std::string_view fingerprint,
        std::uint8_t protocol_version);

    // Destroying or replacing an advertisement withdraws its service.
    ~LanAdvertisement();
    LanAdvertisement(LanAdvertisement&& other) noexcept;
    LanAdvertisement& operator=(LanAdvertisement&& other) noexcept;
    LanAdvertisement(const LanAdvertisement&) = delete;
    LanAdvertisement& operator=(const LanAdvertisement&) = delete;

    // Processes what DNS-SD has sent without waiting, and hands a result over once.
    std::optional<RegistrationEvent> take_registration_event();

private:
    struct Reference;  // owns the DNS-SD reference
    LanAdvertisement(std::unique_ptr<RegistrationSlot> slot, std::unique_ptr<Reference> reference);

    // Separate so that its address, the callback's context, stays fixed across moves; declared
    // first so that it outlives the reference.
    std::unique_ptr<RegistrationSlot> slot_;
    std::unique_ptr<Reference> reference_;
};

}  // namespace kestrova::lan_discovery
