#pragma once
// What the front end shows to pair a phone with a receiver: the code, its expiry and the
// `kestrova://pair` link it draws as a QR code. The receiver's pairing information is checked
// here before a link is made from it (protocol v2, https, a SHA-256 key fingerprint), and the
// link is always built by the desktop from the checked fields, never taken from the receiver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"

namespace kestrova::desktop {

inline constexpr std::string_view BACKUP_SPACE_ID_REQUIRED = "backup space id is required";
inline constexpr std::string_view NO_LOCAL_RECEIVER_FOR_PAIRING_URL =
    "desktop UI has no local receiver session for the requested pairing URL";
inline constexpr std::string_view RECEIVER_PAIRING_URL_INVALID = "receiver pairing URL is invalid";
inline constexpr std::string_view RECEIVER_PAIRING_PROTOCOL_REQUIRED =
    "receiver must use Kestrova pairing protocol v2 with a valid HTTPS public-key fingerprint";
inline constexpr std::uint8_t RECEIVER_PAIRING_PROTOCOL_VERSION = 2;

// The receiver's pairing information as the desktop reads it, from GET /api/v1/pairing or from
// the receiver handle in-process. Other keys are ignored; null and a missing key mean absent.
struct ReceiverPairingResponse {
    std::uint8_t protocol_version = 0;
    std::string receiver_name;
    std::optional<std::string> desktop_name;
    std::optional<std::string> backup_space_name;
    std::optional<std::string> backup_space_id;
    std::string base_url;
    std::string tls_public_key_sha256;
    std::optional<std::string> pairing_code;
    std::optional<std::string> pairing_code_expires_at;

    bool operator==(const ReceiverPairingResponse&) const = default;
};

constexpr auto json_record(std::type_identity<ReceiverPairingResponse>) {
    using T = ReceiverPairingResponse;
    using json::field;
    using enum json::Presence;
    return json::record<T>("ReceiverPairingResponse",
                           field("protocol_version", &T::protocol_version),
                           field("receiver_name", &T::receiver_name),
                           field("desktop_name", &T::desktop_name, defaulted),
                           field("backup_space_name", &T::backup_space_name, defaulted),
                           field("backup_space_id", &T::backup_space_id, defaulted),
                           field("base_url", &T::base_url),
                           field("tls_public_key_sha256", &T::tls_public_key_sha256),
                           field("pairing_code", &T::pairing_code, defaulted),
                           field("pairing_code_expires_at", &T::pairing_code_expires_at, defaulted));
}

// The result of the three pairing commands.
struct ReceiverPairingMetadata {
    std::uint8_t protocol_version = RECEIVER_PAIRING_PROTOCOL_VERSION;
    std::string receiver_name;
    std::string desktop_name;  // the receiver name when the response's is absent or blank
    std::optional<std::string> backup_space_name;
    std::optional<std::string> backup_space_id;
    std::string base_url;  // normalized
    std::string tls_public_key_sha256;
    std::optional<std::string> pairing_code;  // as the receiver gave it, blanks included
    std::optional<std::string> pairing_code_expires_at;
    std::string pairing_url;

    bool operator==(const ReceiverPairingMetadata&) const = default;
};

constexpr auto json_record(std::type_identity<ReceiverPairingMetadata>) {
    using T = ReceiverPairingMetadata;
    using json::field;
    return json::record<T>("ReceiverPairingMetadata",
                           field("protocol_version", &T::protocol_version),
                           field("receiver_name", &T::receiver_name),
                           field("desktop_name", &T::desktop_name),
                           field("backup_space_name", &T::backup_space_name),
                           field("backup_space_id", &T::backup_space_id),
                           field("base_url", &T::base_url),
                           field("tls_public_key_sha256", &T::tls_public_key_sha256),
                           field("pairing_code", &T::pairing_code),
                           field("pairing_code_expires_at", &T::pairing_code_expires_at),
                           field("pairing_url", &T::pairing_url));
}

// "kestrova://pair?v=2&base_url={}&tls_public_key_sha256={}", then "&code={}" and
// "&expires_at={}" for a code and an expiry that are not blank, both trimmed. Every value is
// percent-encoded.
std::string pairing_url_for(std::string_view normalized_base_url, std::string_view tls_public_key_sha256,
                            const std::optional<std::string>& pairing_code,
                            const std::optional<std::string>& pairing_code_expires_at);

// Errors: the texts of normalize_base_url for the response's base URL, "receiver pairing URL is
// invalid", "receiver must use Kestrova pairing protocol v2 with a valid HTTPS public-key
// fingerprint".
Result<ReceiverPairingMetadata> receiver_pairing_metadata_from_response(const ReceiverPairingResponse& response);

// The pairing information a receiver handle returned in-process, read as a response;
// "invalid receiver pairing metadata: {}" with the reader's message.
Result<ReceiverPairingResponse> read_in_process_pairing_response(const nlohmann::json& value);

// The command that asks the running receiver at `base_url` (a space receiver first, then the
// default receiver) over HTTP with that receiver's desktop token. A receiver whose accept loop
// has ended is stopped on the way. No lock is held during the request. Errors: the texts of
// normalize_base_url, "backup space receiver session lock failed", "receiver lock failed",
// "desktop UI has no local receiver session for the requested pairing URL", "receiver request
// failed: {}", "receiver JSON was invalid: {}" and those of
// receiver_pairing_metadata_from_response.
Result<ReceiverPairingMetadata> receiver_pairing_metadata(std::string_view base_url,
                                                          BackupSpaceReceiverSessions& receiver_sessions,
                                                          DefaultReceiver& receiver_process);

// The command that draws a new code on the space's receiver (id trimmed) and opens its
// invitation again when one was open. Errors: "backup space id is required" (no lock taken),
// "backup space receiver session lock failed", "backup space receiver is not running", the
// receiver's, "invalid receiver pairing metadata: {}" (the new code stays in force) and those of
// receiver_pairing_metadata_from_response.
Result<ReceiverPairingMetadata> refresh_backup_space_pairing(std::string_view space_id,
                                                             BackupSpaceReceiverSessions& receiver_sessions);

// The command that opens (`active`) or closes the invitation of the space under exactly this id.
// Opening first closes the invitations of every other space receiver, so at most one space is
// open; the default receiver is left alone. The result is none when closing or when closing a
// space without a receiver. Errors: "backup space receiver session lock failed", "backup space
// receiver is not running" (opening only), the receivers', "invalid receiver pairing metadata:
// {}" and those of receiver_pairing_metadata_from_response. The map is locked throughout.
Result<std::optional<ReceiverPairingMetadata>> set_backup_space_pairing_invitation(
    std::string_view space_id, bool active, BackupSpaceReceiverSessions& receiver_sessions);

}  // namespace kestrova::desktop
