/*
 * Builds the pairing payload as one JSON object whose keys are the same in every view; what a view
 * leaves out is null or a fixed text. pairing_info first renews an expired code and only then
 * reads the core, so that code, expiry and link belong together. Its two flags and the discovery
 * mode choose which values are filled in, and pairing_url joins the percent-encoded parts of the
 * link. public_pairing_info is the view with both flags off.
 */
#include "native_receiver/pairing/pairing_info.hpp"

#include <fmt/format.h>

#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/pairing/pairing_credentials.hpp"

namespace kestrova::native_receiver::pairing {
namespace {

bool is_unreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// The paired phone; with several (older data), the one of the smallest id, so the payload does
// not change from one read to the next.
const NativeDevice* paired_phone(const NativeReceiverCore& core) {
    // The result points into core.devices, so it must not be used after that record is removed. It
    // stays null when no device but the desktop is stored.
    const NativeDevice* found = nullptr;
    for (const auto& [id, device] : core.devices) {
        if (trim(device.client_device_id) == DESKTOP_DEVICE_ID) continue;
        if (found == nullptr || device.client_device_id < found->client_device_id) found = &device;
    }
    return found;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and the shift would index
        // before the table. As unsigned it gives 12 and 3, hence "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0f]);
        }
    }
    return out;
}

std::string pairing_url(std::string_view base_url, std::string_view tls_public_key_sha256, std::string_view code,
                        std::string_view expires_at) {
    std::string url = fmt::format("kestrova://pair?v={}&base_url={}&tls_public_key_sha256={}", PAIRING_PROTOCOL_VERSION,
                                  percent_encode(base_url), percent_encode(tls_public_key_sha256));
    if (const auto trimmed = trim(code); !trimmed.empty()) url += "&code=" + percent_encode(trimmed);
    // The expiry is trimmed only for this test and goes into the link as given, its colons as
    // "%3A"; the code above goes in trimmed.
    if (!trim(expires_at).empty()) url += "&expires_at=" + percent_encode(expires_at);
    return url;
}

Result<nlohmann::json> pairing_info(NativeReceiverCore& core, bool include_code, bool include_owner,
                                    std::string_view discovery_mode) {
    // Has to precede every read of the code and its expiry, since a renewal replaces them and
    // `code` below is a view into core.pairing_code.
    if (auto renewed = renew_expired_pairing_code(core); !renewed) return fail(std::move(renewed.error()));
    const std::string expires_at = iso8601_from_unix(core.pairing_code_expires_at);
    // The empty view makes pairing_url leave out "&code=", so a payload whose `pairing_code` is
    // null does not carry the code in its link either.
    const std::string_view code = include_code ? std::string_view(core.pairing_code) : std::string_view();

    const NativeDevice* phone = include_owner ? paired_phone(core) : nullptr;
    // An invitation reveals the desktop's name only; the space name, the paired phone and the
    // receiver's own name still depend on include_owner.
    const bool shows_desktop = include_owner || discovery_mode == DISCOVERY_MODE_INVITATION;

    nlohmann::json payload = nlohmann::json::object();
    payload["backup_space_id"] = text_or_null(core.backup_space_id);
    payload["backup_space_name"] = include_owner ? nlohmann::json(core.backup_space_name) : nlohmann::json(nullptr);
    payload["base_url"] = core.base_url;
    payload["desktop_name"] = shows_desktop ? nlohmann::json(core.desktop_name) : nlohmann::json(nullptr);
    payload["discovery_mode"] = discovery_mode;
    payload["paired_at"] = phone ? nlohmann::json(phone->paired_at) : nlohmann::json(nullptr);
    payload["paired_device_digest"] =
        discovery_mode == DISCOVERY_MODE_HIDDEN ? nlohmann::json("private") : nlohmann::json(nullptr);
    payload["paired_device_name"] = phone ? nlohmann::json(phone->client_device_name) : nlohmann::json(nullptr);
    payload["pairing_code"] = include_code ? nlohmann::json(core.pairing_code) : nlohmann::json(nullptr);
    payload["pairing_code_expires_at"] = expires_at;
    payload["pairing_url"] = pairing_url(core.base_url, core.tls_public_key_sha256, code, expires_at);
    payload["protocol_version"] = PAIRING_PROTOCOL_VERSION;
    payload["receiver_id"] = core.receiver_id;
    payload["receiver_name"] = include_owner ? core.receiver_name : std::string("Kestrova");
    payload["service"] = NATIVE_RECEIVER_SERVICE;
    payload["tls_public_key_sha256"] = core.tls_public_key_sha256;
    return payload;
}

Result<nlohmann::json> public_pairing_info(NativeReceiverCore& core) {
    const bool invited = has_pairing_invitation(core);
    return pairing_info(core, false, false, invited ? DISCOVERY_MODE_INVITATION : DISCOVERY_MODE_HIDDEN);
}

}  // namespace kestrova::native_receiver::pairing
