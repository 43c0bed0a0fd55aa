/*
 * Turns front-end calls into authenticated requests to a receiver. target_for normalizes the URL
 * and finds the session's token for it; get_from and post_to add a path and send. They accept the
 * path as a Result, so a command can build it up front and still have URL and token errors
 * reported ahead of path errors. The summary and the device removal call target_for themselves,
 * the first because it goes on to update the session and the status cache, the second because it
 * sends a DELETE.
 */
#include "desktop/library/library_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

#include "desktop/receivers/allowed_roots.hpp"
#include "desktop/receivers/receiver_addresses.hpp"
#include "desktop/receivers/receiver_client.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"
#include "desktop/status/desktop_status.hpp"

namespace kestrova::desktop {
namespace {

// The normalized base URL and the session's token for it.
struct Target {
    std::string base_url;
    std::string token;
};

// The token is looked up with the normalized URL, not the caller's spelling, so normalization has
// to come first.
Result<Target> target_for(std::string_view base_url, ReceiverSession& state) {
    auto url = normalize_base_url(base_url);
    if (!url) return fail(std::move(url.error()));
    auto token = receiver_token_for_base_url(state, *url);
    if (!token) return fail(std::move(token.error()));
    return Target{std::move(*url), std::move(*token)};
}

// `path` may already hold an error on entry. It is looked at only after the target, so a bad URL
// together with a bad path reports the URL.
Result<nlohmann::json> get_from(std::string_view base_url, ReceiverSession& state, Result<std::string> path) {
    auto target = target_for(base_url, state);
    if (!target) return fail(std::move(target.error()));
    if (!path) return fail(std::move(path.error()));
    return get_json_with_token(target->base_url, *path, target->token);
}

// Checks in the same order as get_from. The timeout is in milliseconds, and the constants in
// seconds convert implicitly: 8 s arrives as 8000 ms.
Result<nlohmann::json> post_to(std::string_view base_url, ReceiverSession& state, Result<std::string> path,
                               const nlohmann::json& body, std::chrono::milliseconds timeout) {
    auto target = target_for(base_url, state);
    if (!target) return fail(std::move(target.error()));
    if (!path) return fail(std::move(path.error()));
    return post_json_with_token_timeout(target->base_url, *path, target->token, body, timeout);
}

// An explicit object, since a default-constructed json value would be sent as null instead of {}.
// The static lives until the program ends, so the returned reference stays valid for every caller.
const nlohmann::json& empty_body() {
    static const nlohmann::json body = nlohmann::json::object();
    return body;
}

}  // namespace

Result<nlohmann::json> receiver_library_summary(std::string_view base_url, ReceiverSession& state) {
    auto target = target_for(base_url, state);
    if (!target) return fail(std::move(target.error()));
    auto summary = get_json_with_token(target->base_url, "/api/v1/library/summary", target->token);
    // A failed fetch leaves both the remembered root and the cache as they were.
    if (!summary) return summary;

    // Comes before the cache write, so the session has been given the summary even when that write
    // fails.
    remember_backup_root_from_summary(state, *summary);
    // The status is built from scratch, not read back and patched; fields set neither here nor by
    // apply_library_summary keep their defaults.
    DesktopStatus status{
        .receiver_state = std::string(PAIR_IN_SETTINGS),
        .receiver_url = target->base_url,
    };
    // The name is carried over from the old cache, which the write below replaces. An unreadable
    // cache or a blank name is not an error and leaves the default; a name that passes is copied
    // untrimmed.
    if (auto cache = read_desktop_status_cache(); cache && !trim(cache->desktop_name).empty()) {
        status.desktop_name = cache->desktop_name;
    }
    // Applied last, so whatever it sets wins over the values filled in above.
    apply_library_summary(status, *summary);
    if (auto written = write_desktop_status_cache(status); !written) return fail(std::move(written.error()));
    return summary;
}

Result<nlohmann::json> receiver_library_resources(std::string_view base_url, const LibraryResourceQuery& query,
                                                  ReceiverSession& state) {
    return get_from(base_url, state, library_resources_path(query));
}

Result<nlohmann::json> receiver_devices(std::string_view base_url, ReceiverSession& state) {
    return get_from(base_url, state, std::string("/api/v1/devices"));
}

Result<nlohmann::json> receiver_cleanup_events(std::string_view base_url, const std::optional<std::string>& device_id,
                                               std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset,
                                               ReceiverSession& state) {
    return get_from(base_url, state, cleanup_events_path(device_id, limit, offset));
}

Result<nlohmann::json> receiver_resource_audit(std::string_view base_url, std::string_view upload_id,
                                               std::string_view resource_id, ReceiverSession& state) {
    // The lambda is called at once, so its early returns produce a failed path and do not leave
    // the command. post_to then reports that failure after the URL and token checks. Checked
    // segments "u1" and "r2" give "/api/v1/uploads/u1/resources/r2/audit".
    Result<std::string> path = [&]() -> Result<std::string> {
        auto upload = safe_url_segment(upload_id);
        if (!upload) return fail(std::move(upload.error()));
        auto resource = safe_url_segment(resource_id);
        if (!resource) return fail(std::move(resource.error()));
        return fmt::format("/api/v1/uploads/{}/resources/{}/audit", *upload, *resource);
    }();
    return post_to(base_url, state, std::move(path), empty_body(), RECEIVER_ACTION_TIMEOUT);
}

// Cancelling uses the same endpoint as auditing: `cancel` travels in the body beside `audit_id`,
// and the long timeout applies to it too.
Result<nlohmann::json> receiver_library_audit(std::string_view base_url, std::optional<std::uint32_t> limit,
                                              std::optional<std::uint32_t> offset,
                                              const std::optional<std::string>& audit_id, std::optional<bool> cancel,
                                              ReceiverSession& state) {
    return post_to(base_url, state, std::string("/api/v1/library/audit"),
                   library_audit_body(limit, offset, audit_id, cancel), LIBRARY_AUDIT_TIMEOUT);
}

Result<nlohmann::json> receiver_library_discovery_refresh(std::string_view base_url, ReceiverSession& state) {
    return post_to(base_url, state, std::string("/api/v1/library/discovery/refresh"), empty_body(),
                   RECEIVER_ACTION_TIMEOUT);
}

// Sends no id of a running discovery, so the receiver alone decides what there is to cancel.
Result<nlohmann::json> receiver_library_discovery_cancel(std::string_view base_url, ReceiverSession& state) {
    return post_to(base_url, state, std::string("/api/v1/library/discovery/cancel"), empty_body(),
                   RECEIVER_ACTION_TIMEOUT);
}

// Keeps the error order of get_from by hand: URL, token, then device id.
Result<nlohmann::json> receiver_revoke_device(std::string_view base_url, std::string_view client_device_id,
                                              ReceiverSession& state) {
    auto target = target_for(base_url, state);
    if (!target) return fail(std::move(target.error()));
    auto device = safe_url_segment(client_device_id);
    if (!device) return fail(std::move(device.error()));
    ReceiverRequest request;
    request.method = ReceiverMethod::del;
    request.path = fmt::format("/api/v1/devices/{}", *device);
    // Only the token is moved out; `target->base_url` is still needed for the send below.
    request.bearer_token = std::move(target->token);
    return request_receiver_json<nlohmann::json>(receiver_request_base_urls(target->base_url), request);
}

}  // namespace kestrova::desktop
