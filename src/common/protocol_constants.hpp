#pragma once
// Values shared with the phone app. Changing one breaks phones already paired or in the field.

#include <string_view>

namespace kestrova {

// Every bearer token starts with this; 43 URL-safe Base64 characters follow.
inline constexpr std::string_view BEARER_TOKEN_PREFIX = "ks2-";

// The single-label host of the origin that request targets are parsed behind. It never
// reaches the network; only the path and query of such URLs are used.
inline constexpr std::string_view REQUEST_TARGET_HOST = "kestrova-receiver";

// The head of the message whose HMAC-SHA-256 (keyed with the client device id) a paired phone
// sends in "x-kestrova-device-discovery" to learn whether it owns a receiver:
// "{label}:{receiver_id}:{tls_public_key_sha256}".
inline constexpr std::string_view DEVICE_DISCOVERY_LABEL = "kestrova.device-discovery.v02";
static_assert(DEVICE_DISCOVERY_LABEL.size() == 29);

// Domain separation of the LAN discovery tag: SHA-256 runs over these 19 bytes followed by the
// fingerprint's hex text. The phone computes the same tag to recognise a receiver it knows.
inline constexpr std::string_view LAN_TAG_LABEL = "kestrova.lan-tag.v2";
static_assert(LAN_TAG_LABEL.size() == 19);

// Framing of the receiver's keyed pairing digests (the retry check of a pairing request): every
// digest starts with the 24-byte domain label; the code digest and the request digest then
// carry their own label, so one can never stand for the other.
inline constexpr std::string_view PAIRING_DIGEST_DOMAIN_LABEL = "kestrova.pairing-digest1";
inline constexpr std::string_view PAIRING_CODE_DIGEST_LABEL = "kestrova.code.2";
inline constexpr std::string_view PAIRING_REQUEST_DIGEST_LABEL = "kestrova.pairing-request.v002";
static_assert(PAIRING_DIGEST_DOMAIN_LABEL.size() == 24);
static_assert(PAIRING_CODE_DIGEST_LABEL.size() == 15);
static_assert(PAIRING_REQUEST_DIGEST_LABEL.size() == 29);

}  // namespace kestrova
