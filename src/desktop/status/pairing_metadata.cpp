/*
 * Turns a receiver's pairing answer into checked metadata with a ready link. One path finds the
 * local receiver serving a URL, takes its desktop session under a lock and asks over HTTP; the
 * other calls a space's handle directly and reads the JSON it returns. Both end in
 * receiver_pairing_metadata_from_response, which checks the fields before pairing_url_for builds
 * the link from them. The space receiver map and the default receiver are shared state, reached
 * only through their locks.
 */
#include "desktop/status/pairing_metadata.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/url.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/receiver_addresses.hpp"
#include "desktop/receivers/receiver_client.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"
#include "native_receiver/server/receiver_handle.hpp"

namespace kestrova::desktop {
namespace {

using native_receiver::NativeReceiverHandle;
using native_receiver::pairing::NativeDesktopSession;

constexpr std::string_view PAIRING_PATH = "/api/v1/pairing";

// Text of whitespace alone counts as absent, just like a missing value.
bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A SHA-256 digest is 32 bytes, so two hex digits a byte make 64 characters. Either letter case
// passes; a form with colons between the bytes does not.
bool is_sha256_fingerprint(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// The handle's desktop session when it runs the receiver at `url`. status() stops a receiver
// whose accept loop has ended and gives none for it.
std::optional<NativeDesktopSession> session_if_serving(NativeReceiverHandle* handle, std::string_view url) {
    if (handle == nullptr || !handle->is_running()) return std::nullopt;
    const auto status = handle->status();
    if (!status || without_trailing_slashes(status->receiver_url) != url) return std::nullopt;
    auto session = handle->desktop_session();
    if (!session) return std::nullopt;
    return std::move(*session);
}

// An error from the handle passes through with its own text; only a value goes on to be read and
// checked.
Result<ReceiverPairingMetadata> metadata_from_in_process(Result<nlohmann::json> value) {
    if (!value) return fail(std::move(value.error()));
    auto response = read_in_process_pairing_response(*value);
    if (!response) return fail(std::move(response.error()));
    return receiver_pairing_metadata_from_response(*response);
}

}  // namespace

std::string pairing_url_for(std::string_view normalized_base_url, std::string_view tls_public_key_sha256,
                            const std::optional<std::string>& pairing_code,
                            const std::optional<std::string>& pairing_code_expires_at) {
    // The encoding keeps an "&" or "=" inside a value from starting another parameter. fmt prints
    // the uint8_t version as a number, giving "v=2".
    std::string url = fmt::format("kestrova://pair?v={}&base_url={}&tls_public_key_sha256={}",
                                  RECEIVER_PAIRING_PROTOCOL_VERSION, percent_encode(normalized_base_url),
                                  percent_encode(tls_public_key_sha256));
    // Code and expiry are judged separately: a code of " 1234 " adds "&code=1234", a blank one
    // adds nothing, and an expiry can still follow without a code.
    if (!is_blank(pairing_code)) url += "&code=" + percent_encode(trim(*pairing_code));
    if (!is_blank(pairing_code_expires_at)) url += "&expires_at=" + percent_encode(trim(*pairing_code_expires_at));
    return url;
}

Result<ReceiverPairingMetadata> receiver_pairing_metadata_from_response(const ReceiverPairingResponse& response) {
    auto base_url = normalize_base_url(response.base_url);
    if (!base_url) return fail(std::move(base_url.error()));
    const auto parsed = parse_url(*base_url);
    if (!parsed) return fail(std::string(RECEIVER_PAIRING_URL_INVALID));
    // Version 1, an http URL or a 63-digit fingerprint each end in this same error, so no link is
    // made from an answer that fails one of the checks.
    if (response.protocol_version != RECEIVER_PAIRING_PROTOCOL_VERSION || parsed->scheme != "https" ||
        !is_sha256_fingerprint(response.tls_public_key_sha256)) {
        return fail(std::string(RECEIVER_PAIRING_PROTOCOL_REQUIRED));
    }

    ReceiverPairingMetadata metadata;
    metadata.protocol_version = response.protocol_version;
    metadata.receiver_name = response.receiver_name;
    // Trimming only decides whether the name is blank; a name that is used keeps its surrounding
    // spaces.
    metadata.desktop_name = is_blank(response.desktop_name) ? response.receiver_name : *response.desktop_name;
    metadata.backup_space_name = response.backup_space_name;
    metadata.backup_space_id = response.backup_space_id;
    metadata.base_url = std::move(*base_url);
    metadata.tls_public_key_sha256 = response.tls_public_key_sha256;
    metadata.pairing_code = response.pairing_code;
    metadata.pairing_code_expires_at = response.pairing_code_expires_at;
    // Built last, since it reads the fields set above; the local base_url has already been moved
    // from.
    metadata.pairing_url = pairing_url_for(metadata.base_url, metadata.tls_public_key_sha256, metadata.pairing_code,
                                           metadata.pairing_code_expires_at);
    return metadata;
}

Result<ReceiverPairingResponse> read_in_process_pairing_response(const nlohmann::json& value) {
    std::string text;
    try {
        // The receiver's names come from settings and folders; bytes that are not UTF-8 must not
        // make the dump throw.
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& error) {
        return fail(fmt::format("invalid receiver pairing metadata: {}", error.what()));
    }
    // Reading back from text puts the in-process answer under the same json_record rules as any
    // other response: a missing base_url is an error, a missing pairing_code is simply none.
    auto response = json::read<ReceiverPairingResponse>(text);
    if (!response) return fail(fmt::format("invalid receiver pairing metadata: {}", response.error()));
    return response;
}

Result<ReceiverPairingMetadata> receiver_pairing_metadata(std::string_view base_url,
                                                          BackupSpaceReceiverSessions& receiver_sessions,
                                                          DefaultReceiver& receiver_process) {
    // Done before any lock is taken, so a malformed URL fails without touching a receiver.
    auto normalized = normalize_base_url(base_url);
    if (!normalized) return fail(std::move(normalized.error()));

    std::optional<NativeDesktopSession> session;
    {
        // The inner scope drops the map's lock before the default receiver's is taken, so this
        // function never holds both.
        auto receivers = receiver_sessions.lock();
        if (!receivers) return fail(std::string(BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED));
        // The search stops at the first match, so ended receivers later in the map are not stopped
        // by this call.
        for (auto& [space_id, handle] : **receivers) {
            session = session_if_serving(handle.get(), *normalized);
            if (session) break;
        }
    }
    if (!session) {
        auto receiver = receiver_process.lock();
        if (!receiver) return fail(std::string(PAIRING_RECEIVER_LOCK_FAILED));
        session = session_if_serving((*receiver)->get(), *normalized);
    }
    if (!session) return fail(std::string(NO_LOCAL_RECEIVER_FOR_PAIRING_URL));

    // No lock is held from here on: the request may take its whole timeout.
    ReceiverRequest request;
    request.path = std::string(PAIRING_PATH);
    // The session was taken out while the lock was held, so the request no longer depends on the
    // handle, which other code may stop or replace meanwhile.
    request.bearer_token = std::move(session->token);
    auto response = request_receiver_json<ReceiverPairingResponse>(receiver_request_base_urls(*normalized), request);
    if (!response) return fail(std::move(response.error()));
    return receiver_pairing_metadata_from_response(*response);
}

Result<ReceiverPairingMetadata> refresh_backup_space_pairing(std::string_view space_id,
                                                             BackupSpaceReceiverSessions& receiver_sessions) {
    const std::string id(trim(space_id));
    if (id.empty()) return fail(std::string(BACKUP_SPACE_ID_REQUIRED));

    // The lambda bounds the lock's lifetime: the handle is looked up and used under it, and the
    // guard goes when the lambda returns, on the error paths too.
    Result<nlohmann::json> refreshed = [&]() -> Result<nlohmann::json> {
        auto receivers = receiver_sessions.lock();
        if (!receivers) return fail(std::string(BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED));
        const auto found = (*receivers)->find(id);
        if (found == (*receivers)->end() || !found->second) return fail(std::string(native_receiver::RECEIVER_NOT_RUNNING));
        return found->second->refresh_pairing_credentials();
    }();
    // The map's lock is released before the answer is read.
    return metadata_from_in_process(std::move(refreshed));
}

Result<std::optional<ReceiverPairingMetadata>> set_backup_space_pairing_invitation(
    std::string_view space_id, bool active, BackupSpaceReceiverSessions& receiver_sessions) {
    // Held to the end so that closing the other spaces and opening this one form one step; two
    // openings that interleaved could otherwise leave both invitations open.
    auto receivers = receiver_sessions.lock();
    if (!receivers) return fail(std::string(BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED));
    auto& map = **receivers;

    if (active) {
        // Only one space keeps an open invitation; the ones closed before an error stay closed.
        for (auto& [id, handle] : map) {
            if (id == space_id || !handle) continue;
            if (auto closed = handle->set_pairing_invitation(false); !closed) return fail(std::move(closed.error()));
        }
    }

    // The lookup follows the closing loop, so opening a space that has no receiver still closes
    // the others before it fails.
    const auto found = map.find(std::string(space_id));
    if (found == map.end() || !found->second) {
        if (active) return fail(std::string(native_receiver::RECEIVER_NOT_RUNNING));
        // With no receiver there is nothing to close, so closing succeeds with no metadata.
        return std::optional<ReceiverPairingMetadata>();
    }
    auto value = found->second->set_pairing_invitation(active);
    if (!value) return fail(std::move(value.error()));
    // An empty optional inside a successful result means the handle has no pairing information to
    // give, which is not an error.
    if (!*value) return std::optional<ReceiverPairingMetadata>();
    // The handle has already changed its invitation by now; an error in reading the answer does
    // not undo that.
    auto metadata = metadata_from_in_process(std::move(**value));
    if (!metadata) return fail(std::move(metadata.error()));
    return std::optional<ReceiverPairingMetadata>(std::move(*metadata));
}

}  // namespace kestrova::desktop
