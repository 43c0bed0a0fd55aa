#pragma once
// The receiver's route table: one function turns every complete request of either listener
// into exactly one answer. It decides whether the backup folder is usable at all, which
// handler a method and path select, whether that handler runs with the core mutex held or
// locks by itself, and which authentication the route demands (a phone's bearer token, or the
// desktop's own session "desktop-ui"). It answers GET /health and the choice among the pairing
// information forms itself.
//
// The handlers of the other subsystems (pairing, uploads, library, backup spaces, folders) are
// wired in through RouteHandlers, which the running receiver fills; a route whose handler is
// not wired answers as an unknown route does (404 "endpoint not found").

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/http_message.hpp"

namespace kestrova::native_receiver {

using Authorization = std::optional<std::string>;  // the "authorization" header's value, if sent
using JsonResult = HttpResult<nlohmann::json>;

inline constexpr std::string_view RECEIVER_LOCK_FAILED = "receiver lock failed";

// One handler per route of the table besides /health. Handlers given `NativeReceiverCore&` run
// with the core mutex held by the router; those given the SharedCore lock it themselves as
// often as they need (their file I/O and hashing happen outside it). `device` is the
// authorized client device id.
struct RouteHandlers {
    // Locked by the handler.
    std::function<HttpResponse(const SharedCore& core, const Authorization& authorization,
                               std::string_view upload_id, std::string_view resource_id)>
        finish;
    std::function<HttpResponse(const SharedCore& core, const Authorization& authorization,
                               std::string_view upload_id, std::string_view resource_id)>
        resource_audit;
    std::function<HttpResponse(const SharedCore& core, const Authorization& authorization, std::string body)>
        library_audit;
    std::function<HttpResponse(const SharedCore& core, const Authorization& authorization,
                               std::string_view upload_id, std::string_view resource_id, std::uint64_t offset,
                               std::string body)>
        chunk;

    // Run with the core mutex held by the router.
    std::function<HttpResult<HttpResponse>(NativeReceiverCore& core, std::string_view event_id,
                                           std::string_view resource_id, const std::string& device)>
        restore_download;
    // The pairing information with the owner details; the code only for the desktop.
    std::function<Result<nlohmann::json>(NativeReceiverCore& core, bool include_code,
                                         std::string_view discovery_mode)>
        pairing_info;
    std::function<Result<nlohmann::json>(NativeReceiverCore& core)> public_pairing_info;
    std::function<JsonResult(NativeReceiverCore& core)> devices_payload;
    std::function<JsonResult(NativeReceiverCore& core)> library_summary;
    // The device tells the desktop session apart from a phone.
    std::function<JsonResult(const Url& url, NativeReceiverCore& core, const std::string& device)>
        library_resources;
    std::function<HttpResult<HttpResponse>(NativeReceiverCore& core, std::string_view resource_id,
                                           const std::string& device, const std::optional<std::string>& range)>
        preview;
    std::function<JsonResult(const Url& url, NativeReceiverCore& core)> cleanup_events;
    std::function<JsonResult(NativeReceiverCore& core, std::string_view event_id, const std::string& device)>
        restore_manifest;
    std::function<JsonResult(NativeReceiverCore& core, std::string_view upload_id, const std::string& device)>
        upload_status;
    std::function<JsonResult(NativeReceiverCore& core, nlohmann::json body, const std::string& source)> pair;
    std::function<JsonResult(NativeReceiverCore& core, nlohmann::json body, const std::string& device)>
        create_upload;
    std::function<JsonResult(NativeReceiverCore& core, const std::string& device, nlohmann::json body)>
        record_cleanup_event;
    std::function<JsonResult(NativeReceiverCore& core, nlohmann::json body)> create_backup_space;
    std::function<JsonResult(NativeReceiverCore& core, const std::string& body, const std::string& device)>
        list_backup_directories;
    std::function<JsonResult(NativeReceiverCore& core, const std::string& body, const std::string& device)>
        create_backup_directory;
    std::function<JsonResult(NativeReceiverCore& core)> refresh_media_discovery;
    std::function<JsonResult(NativeReceiverCore& core)> cancel_media_discovery;
    // The path segments (the fourth is the device to revoke).
    std::function<JsonResult(std::span<const std::string_view> segments, NativeReceiverCore& core,
                             const std::string& device)>
        revoke_device;
};

// Every request becomes one answer; failures become answers too. `source` is the peer's
// address text, passed on to the pairing request for its per-source failure counter.
HttpResponse route_request_from_source(HttpRequest request, SharedCore core, const std::string& source,
                                       const RouteHandlers& handlers);

// The answer when the core mutex is poisoned: 500 "receiver lock failed".
HttpResponse lock_failed();

// The header's value as the core's authorize takes it.
std::optional<std::string_view> authorization_value(const Authorization& authorization);

// What the route table decides from a request's head alone, before any body byte is read or
// buffered. A request without a body passes: the route table judges it whole. One with a body
// must pass the availability gate (503), have a valid URL (400), name a route of the table
// (404) and carry what its route demands: a recognised token for the bearer routes and the
// library audit (401; the audit's desktop-only check stays after its body), the desktop's own
// token for the discovery routes (401, 403), a valid token if one is sent for /health and the
// pairing information (401, in their texts); pairing and phone-made backup spaces need none.
// The token goes through `authorize`, as it does again when the request is routed.
HttpResult<void> check_request_head(const HttpRequest& head, bool body_follows, const SharedCore& core);

// 401 "authorization token is required" without a device.
HttpResult<std::string> require_auth(const std::optional<std::string>& device);
// 401 as require_auth; any device but exactly "desktop-ui": 403 "only the local Desktop session
// can audit the backup library".
HttpResult<std::string> require_desktop_auth(const std::optional<std::string>& device);

// Whether the "x-kestrova-device-discovery" value is the HMAC-SHA-256, keyed with the client
// device id of a phone paired here, of "{label}:{receiver_id}:{tls_public_key_sha256}" in 43
// canonical unpadded URL-safe Base64 characters. Compared in constant time.
bool verify_device_discovery_header(const NativeReceiverCore& core, std::string_view value);

// The path of a request URL without its leading and trailing "/", split at every "/"; empty
// segments in the middle are kept.
std::vector<std::string_view> path_segments(std::string_view path);

// The "offset" query value: an optional "+" and one or more ASCII digits within 64 bits. A
// missing (or blank) value is 0, which the chunk handler then judges; any other value (signed,
// with blanks, overflowing) is 400 "invalid chunk offset" before the handler runs.
HttpResult<std::uint64_t> chunk_offset(const Url& url);

// {"service": "kestrova-native-receiver", "status": "ok"}.
nlohmann::json health_payload();

}  // namespace kestrova::native_receiver
