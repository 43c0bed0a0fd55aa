#include "lan_discovery/lan_advertisement.hpp"

#include <string>
#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "lan_discovery/announcement.hpp"

namespace kestrova::lan_discovery {

namespace {

constexpr std::int32_t kEmpty = -1;
constexpr std::int32_t kAnnounced = 0;
constexpr std::int32_t kWithdrawn = 1;
constexpr std::int32_t kFailed = 2;

constexpr std::uint32_t kAddFlag = 0x2;

// Avahi's error codes in the DNS-SD codes the log lines name.
std::int32_t dns_sd_code(int avahi_error) {
    switch (avahi_error) {
        case AVAHI_OK: return 0;
        case AVAHI_ERR_COLLISION: return -65548;  // name conflict
        case AVAHI_ERR_NO_DAEMON:
        case AVAHI_ERR_DISCONNECTED:
        case AVAHI_ERR_DBUS_ERROR: return DNS_SD_ERR_SERVICE_NOT_RUNNING;
        case AVAHI_ERR_ACCESS_DENIED:
        case AVAHI_ERR_NOT_PERMITTED: return DNS_SD_ERR_POLICY_DENIED;
        case AVAHI_ERR_NO_MEMORY: return -65539;
        case AVAHI_ERR_TOO_MANY_CLIENTS:
        case AVAHI_ERR_TOO_MANY_OBJECTS:
        case AVAHI_ERR_TOO_MANY_ENTRIES: return -65553;  // refused
        case AVAHI_ERR_INVALID_SERVICE_NAME:
        case AVAHI_ERR_INVALID_SERVICE_TYPE:
        case AVAHI_ERR_INVALID_DOMAIN_NAME:
        case AVAHI_ERR_INVALID_PORT:
        case AVAHI_ERR_INVALID_RECORD:
        case AVAHI_ERR_INVALID_FLAGS: return -65540;  // bad parameter
        case AVAHI_ERR_TIMEOUT: return -65568;
        default: return DNS_SD_ERR_UNKNOWN;
    }
}

}  // namespace

// The client, its entry group and the poll thread that runs their callbacks. Every field but
// poll is touched only under the poll's lock: by the callbacks (which the thread runs holding
// it) and by publish before the thread starts.
struct LanAdvertisement::Reference {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    RegistrationSlot* slot = nullptr;
    std::string name;  // the instance name, renamed after a collision
    std::uint16_t port = 0;
    AvahiStringList* txt = nullptr;
    bool announced = false;
    std::int32_t failure = 0;  // the first failure, which ends the registration

    Reference(RegistrationSlot* s, const Announcement& announcement)
        : poll(avahi_threaded_poll_new()), slot(s), name(announcement.instance_name),
          port(announcement.port) {
        // The TXT record as written, so the entries keep their order and bytes.
        if (avahi_string_list_parse(announcement.txt_record.data(), announcement.txt_record.size(),
                                    &txt) != 0) {
            txt = nullptr;
        }
    }
    ~Reference() {
        if (poll != nullptr) avahi_threaded_poll_stop(poll);
        if (client != nullptr) avahi_client_free(client);  // frees the group: withdraws
        if (poll != nullptr) avahi_threaded_poll_free(poll);
        avahi_string_list_free(txt);
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    void report(std::uint32_t flags, std::int32_t code) {
        registration_reply(group, flags, code, name.c_str(), SERVICE_TYPE.data(),
                           SERVICE_DOMAIN.data(), slot);
    }

    void fail(int avahi_error) {
        if (failure != 0) return;
        failure = dns_sd_code(avahi_error);
        if (failure == 0) failure = DNS_SD_ERR_UNKNOWN;
        report(0, failure);
    }

    void rename() {
        char* next = avahi_alternative_service_name(name.c_str());
        if (next != nullptr) {
            name = next;
            avahi_free(next);
        }
    }

    // Adds the service to the (new or emptied) group and commits it. A name taken on this
    // computer is refused at once; the next alternative name is tried instead.
    void add_service() {
        if (failure != 0) return;
        if (group == nullptr) {
            group = avahi_entry_group_new(client, on_group_state, this);
            if (group == nullptr) return fail(avahi_client_errno(client));
        }
        if (!avahi_entry_group_is_empty(group)) return;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int added = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                SERVICE_TYPE.data(), SERVICE_DOMAIN.data(), nullptr, port, txt);
            if (added == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (added != AVAHI_OK) return fail(added);
            const int committed = avahi_entry_group_commit(group);
            if (committed != AVAHI_OK) fail(committed);
            return;
        }
        fail(AVAHI_ERR_COLLISION);
    }

    void withdrawn() {
        if (group != nullptr) avahi_entry_group_free(group);
        group = nullptr;
        if (announced && failure == 0) report(0, 0);
        announced = false;
    }

    void reconnect() {
        avahi_client_free(client);
        client = nullptr;
        int error = 0;
        if (avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, on_client_state,
                             this, &error) == nullptr) {
            fail(error);
        }
    }

    static void on_group_state(AvahiEntryGroup* g, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<Reference*>(context);
        if (self->group == nullptr) self->group = g;  // called back inside avahi_entry_group_new
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->announced = true;
                self->report(kAddFlag, 0);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host on the network has the name: register under the next one.
                self->rename();
                avahi_entry_group_reset(g);
                self->add_service();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE: {
                const int error = avahi_client_errno(avahi_entry_group_get_client(g));
                // The daemon going away is reported by the client's state, as a withdrawal.
                if (error != AVAHI_ERR_DISCONNECTED) self->fail(error);
                break;
            }
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }

    static void on_client_state(AvahiClient* c, AvahiClientState state, void* context) {
        auto* self = static_cast<Reference*>(context);
        if (self->client == nullptr) self->client = c;  // called back inside avahi_client_new
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING: self->add_service(); break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is being (re)established: the service follows once it runs.
                if (self->group != nullptr) avahi_entry_group_reset(self->group);
                break;
            case AVAHI_CLIENT_CONNECTING:
                // No daemon (yet): the service is registered once it runs.
                self->withdrawn();
                break;
            case AVAHI_CLIENT_FAILURE:
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                    // The daemon quit: a new client waits for it to return.
                    self->withdrawn();
                    self->reconnect();
                } else {
                    self->fail(avahi_client_errno(c));
                }
                break;
        }
    }
};

void registration_reply(void* /*service*/, std::uint32_t flags, std::int32_t error_code,
                        const char* /*name*/, const char* /*service_type*/,
                        const char* /*domain*/, void* context) {
    auto* slot = static_cast<RegistrationSlot*>(context);
    if (slot == nullptr) return;
    if (error_code != 0) {
        slot->event = kFailed;
    } else {
        slot->event = (flags & kAddFlag) != 0 ? kAnnounced : kWithdrawn;
    }
    slot->error = error_code;
}

std::expected<std::optional<LanAdvertisement>, std::int32_t> LanAdvertisement::publish(
    std::string_view base_url, std::uint16_t port, std::string_view fingerprint,
    std::uint8_t protocol_version) {
    const auto announcement = announcement_for(base_url, port, fingerprint, protocol_version);
    if (!announcement) return std::optional<LanAdvertisement>{};

    auto slot = std::make_unique<RegistrationSlot>();
    auto reference = std::make_unique<Reference>(slot.get(), *announcement);
    if (reference->poll == nullptr || reference->txt == nullptr) return std::unexpected(-65539);

    // The client waits for a daemon that restarts; one that is not there at all fails the
    // publish, as the receiver reports discovery as unavailable then.
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_threaded_poll_get(reference->poll), AVAHI_CLIENT_NO_FAIL,
                         Reference::on_client_state, reference.get(), &error);
    if (client == nullptr) {
        const std::int32_t code = dns_sd_code(error);
        return std::unexpected(code != 0 ? code : DNS_SD_ERR_UNKNOWN);
    }
    reference->client = client;
    if (reference->failure != 0) return std::unexpected(reference->failure);
    if (avahi_client_get_state(client) == AVAHI_CLIENT_CONNECTING) {
        return std::unexpected(DNS_SD_ERR_SERVICE_NOT_RUNNING);
    }
    if (avahi_threaded_poll_start(reference->poll) != 0) return std::unexpected(DNS_SD_ERR_UNKNOWN);
    return std::optional<LanAdvertisement>(LanAdvertisement(std::move(slot), std::move(reference)));
}

LanAdvertisement::LanAdvertisement(std::unique_ptr<RegistrationSlot> slot,
                                   std::unique_ptr<Reference> reference)
    : slot_(std::move(slot)), reference_(std::move(reference)) {}

LanAdvertisement::~LanAdvertisement() {
    reference_.reset();  // withdraw, and stop the callbacks, before their slot goes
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

    avahi_threaded_poll_lock(reference_->poll);
    const RegistrationSlot taken = std::exchange(*slot_, RegistrationSlot{});
    avahi_threaded_poll_unlock(reference_->poll);
    switch (taken.event) {
        case kAnnounced: return RegistrationEvent{RegistrationEventKind::announced, 0};
        case kWithdrawn: return RegistrationEvent{RegistrationEventKind::withdrawn, 0};
        case kFailed: return RegistrationEvent{RegistrationEventKind::failed, taken.error};
        case kEmpty:
        default: return std::nullopt;
    }
}

}  // namespace kestrova::lan_discovery
