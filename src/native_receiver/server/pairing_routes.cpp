/*
 * Connects the pairing functions to their URL patterns and decides how much of the pairing
 * information a caller sees. The handlers in the table pass on the call's core, path segment, JSON
 * or device id and turn the result into an answer. The information route chooses its view from the
 * authenticated device id or, without one, from a discovery tag that is checked against the
 * devices held in core.
 */
#include "native_receiver/server/pairing_routes.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/encoding.hpp"
#include "common/protocol_constants.hpp"
#include "common/text.hpp"
#include "native_receiver/pairing/pairing.hpp"

namespace kestrova::native_receiver {
namespace {

// An unpadded Base64 text of 32 bytes: 30 bytes give 40 characters and the last 2 bytes give 3.
constexpr std::size_t DISCOVERY_TAG_LENGTH = 43;
constexpr std::size_t HMAC_SHA256_LENGTH = 32;

}  // namespace

RouteHandler pairing_information_handler(PairingViews views) {
    // The producers move into the closure, so the handler owns them and does not depend on the
    // caller's copy.
    return [views = std::move(views)](RouteCall& call) {
        NativeReceiverCore& core = *call.core;
        const std::optional<std::string>& device = call.device;
        Result<nlohmann::json> info;
        if (device && *device == DESKTOP_DEVICE_ID) {
            info = views.owned(core, true, "desktop");
        } else if (device) {
            info = views.owned(core, false, "owned");
        } else if (const std::string* tag = call.request.header("x-kestrova-device-discovery");
                   tag != nullptr && verify_device_discovery_header(core, *tag)) {
            info = views.owned(core, false, "owned");
        } else {
            info = views.public_view(core);
        }
        if (!info) return HttpResponse::from(HttpError::internal(std::move(info.error())));
        return HttpResponse::json(200, std::move(*info));
    };
}

RouteTable pairing_routes() {
    using enum RouteAuthentication;
    return {
        {.method = "DELETE",
         .path = "/api/v1/devices/*",
         .authentication = token,
         .handler = [](RouteCall& call) {
             // call.device is dereferenced without a test, so this route relies on its token
             // authentication to have set it.
             return route_answer(pairing::revoke_device(*call.core, call.segments[3], *call.device));
         }},
        {.method = "POST",
         .path = "/api/v1/pair",
         .authentication = none,
         .body = RouteBody::json,
         .handler = [](RouteCall& call) {
             return route_answer(pairing::pair_device_from_source(*call.core, call.json, call.source));
         }},
        {.method = "GET",
         .path = "/api/v1/pairing",
         .authentication = valid_token_if_sent,
         .handler = pairing_information_handler({
             // The route asks only for the views with owner details.
             .owned = [](NativeReceiverCore& core, bool include_code, std::string_view discovery_mode) {
                 return pairing::pairing_info(core, include_code, /*include_owner=*/true, discovery_mode);
             },
             .public_view = [](NativeReceiverCore& core) { return pairing::public_pairing_info(core); },
         })},
        {.method = "GET",
         .path = "/api/v1/devices",
         .authentication = token,
         .handler = [](RouteCall& call) { return route_answer(JsonResult(pairing::devices_payload(*call.core))); }},
    };
}

bool verify_device_discovery_header(const NativeReceiverCore& core, std::string_view value) {
    if (value.size() != DISCOVERY_TAG_LENGTH) return false;
    const auto tag = base64url_decode(value);
    if (!tag || tag->size() != HMAC_SHA256_LENGTH) return false;
    // Only the key differs between devices, so the message is built once, before the loop. The 2
    // in the reserve is for the two colons.
    std::string message;
    message.reserve(DEVICE_DISCOVERY_LABEL.size() + core.receiver_id.size() + core.tls_public_key_sha256.size() + 2);
    message.append(DEVICE_DISCOVERY_LABEL).append(":").append(core.receiver_id).append(":").append(
        core.tls_public_key_sha256);
    for (const auto& [device_id, device] : core.devices) {
        // The desktop's id is a constant of the program, so a tag keyed with it would say nothing
        // about a paired phone.
        if (trim(device_id) == DESKTOP_DEVICE_ID) continue;
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (HMAC(EVP_sha256(), device_id.data(), static_cast<int>(device_id.size()),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
                 &length) == nullptr ||
            length != HMAC_SHA256_LENGTH) {
            continue;
        }
        // Reads 32 bytes from both sides, which the size check on the decoded tag and the length
        // check on the digest guarantee.
        if (CRYPTO_memcmp(digest.data(), tag->data(), HMAC_SHA256_LENGTH) == 0) return true;
    }
    return false;
}

}  // namespace kestrova::native_receiver
