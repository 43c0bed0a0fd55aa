#include "native_receiver/server/route_table.hpp"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/encoding.hpp"
#include "common/protocol_constants.hpp"
#include "common/storage_error.hpp"
#include "common/text.hpp"
#include "native_receiver/server/http_numbers.hpp"

namespace kestrova::native_receiver {
namespace {

constexpr std::string_view TOKEN_INVALID = "authorization token is invalid";
constexpr std::size_t DISCOVERY_TAG_LENGTH = 43;
constexpr std::size_t HMAC_SHA256_LENGTH = 32;

using Segments = std::vector<std::string_view>;

HttpResponse endpoint_not_found() { return HttpResponse::json_error(404, "endpoint not found"); }

HttpError unauthorized(std::string message) { return HttpError{401, std::move(message), std::nullopt}; }

HttpResponse answer(JsonResult result) {
    if (!result) return HttpResponse::from(std::move(result.error()));
    return HttpResponse::json(200, std::move(*result));
}

HttpResponse answer(HttpResult<HttpResponse> result) {
    if (!result) return HttpResponse::from(std::move(result.error()));
    return std::move(*result);
}

// A segment pattern: exactly this many segments, fixed words where the pattern has one and
// any text (an identifier) where it has none.
bool matches(const Segments& segments, std::initializer_list<std::optional<std::string_view>> pattern) {
    if (segments.size() != pattern.size()) return false;
    std::size_t at = 0;
    for (const auto& word : pattern) {
        if (word && segments[at] != *word) return false;
        ++at;
    }
    return true;
}

constexpr std::nullopt_t ID = std::nullopt;

bool is_upload_resource_route(const Segments& segments, std::string_view last) {
    return matches(segments, {"api", "v1", "uploads", ID, "resources", ID, last});
}

// The handler-locked routes: only the availability gate holds the core mutex here.
std::optional<HttpResponse> route_handler_locked(const HttpRequest& request, std::string& body, const Url& url,
                                                 const Segments& segments, const SharedCore& core,
                                                 const Authorization& authorization, const RouteHandlers& handlers) {
    if (request.method == "POST" && is_upload_resource_route(segments, "finish") && handlers.finish) {
        return handlers.finish(core, authorization, segments[3], segments[5]);
    }
    if (request.method == "POST" && is_upload_resource_route(segments, "audit") && handlers.resource_audit) {
        return handlers.resource_audit(core, authorization, segments[3], segments[5]);
    }
    if (request.method == "POST" && url.path == "/api/v1/library/audit" && handlers.library_audit) {
        return handlers.library_audit(core, authorization, std::move(body));
    }
    if (request.method == "PUT" && is_upload_resource_route(segments, "chunk") && handlers.chunk) {
        const auto offset = chunk_offset(url);
        if (!offset) return HttpResponse::from(std::move(offset.error()));
        return handlers.chunk(core, authorization, segments[3], segments[5], *offset, std::move(body));
    }
    return std::nullopt;
}

HttpResponse pairing_information(NativeReceiverCore& core, const HttpRequest& request, const Authorization& authorization,
                                 const std::optional<std::string>& device, const RouteHandlers& handlers) {
    if (authorization && !device) return HttpResponse::from(unauthorized(std::string(TOKEN_INVALID)));
    Result<nlohmann::json> info;
    if (device && *device == DESKTOP_DEVICE_ID) {
        info = handlers.pairing_info(core, true, "desktop");
    } else if (device) {
        info = handlers.pairing_info(core, false, "owned");
    } else if (const std::string* tag = request.header("x-kestrova-device-discovery");
               tag != nullptr && verify_device_discovery_header(core, *tag)) {
        info = handlers.pairing_info(core, false, "owned");
    } else {
        info = handlers.public_pairing_info(core);
    }
    if (!info) return HttpResponse::from(HttpError::internal(std::move(info.error())));
    return HttpResponse::json(200, std::move(*info));
}

// Routes run with the core mutex held; the device is already computed.
HttpResponse route_locked(HttpRequest& request, const Url& url, const Segments& segments, NativeReceiverCore& core,
                          const std::string& source, const Authorization& authorization,
                          const std::optional<std::string>& device, const RouteHandlers& handlers) {
    const std::string& method = request.method;
    const std::string& path = url.path;

    // A route whose handler is there: authentication first, then the body, then the handler.
    const auto bearer = [&](const auto& handler, const auto& call) -> HttpResponse {
        if (!handler) return endpoint_not_found();
        auto who = require_auth(device);
        if (!who) return HttpResponse::from(std::move(who.error()));
        return call(*who);
    };
    const auto desktop = [&](const auto& handler, const auto& call) -> HttpResponse {
        if (!handler) return endpoint_not_found();
        auto who = require_desktop_auth(device);
        if (!who) return HttpResponse::from(std::move(who.error()));
        return call();
    };
    const auto with_json = [&](const auto& call) -> HttpResponse {
        auto body = parse_json(request.body);
        if (!body) return HttpResponse::from(std::move(body.error()));
        return call(std::move(*body));
    };

    if (method == "DELETE") {
        if (matches(segments, {"api", "v1", "devices", ID})) {
            return bearer(handlers.revoke_device, [&](const std::string& who) {
                return answer(handlers.revoke_device(segments, core, who));
            });
        }
        return endpoint_not_found();
    }

    if (method == "POST") {
        if (path == "/api/v1/pair") {
            if (!handlers.pair) return endpoint_not_found();
            return with_json([&](nlohmann::json body) { return answer(handlers.pair(core, std::move(body), source)); });
        }
        if (path == "/api/v1/manifest") {
            return bearer(handlers.create_upload, [&](const std::string& who) {
                return with_json(
                    [&](nlohmann::json body) { return answer(handlers.create_upload(core, std::move(body), who)); });
            });
        }
        if (path == "/api/v1/cleanup-events") {
            return bearer(handlers.record_cleanup_event, [&](const std::string& who) {
                return with_json([&](nlohmann::json body) {
                    return answer(handlers.record_cleanup_event(core, who, std::move(body)));
                });
            });
        }
        if (path == "/api/v1/backup-spaces/create") {
            if (!handlers.create_backup_space) return endpoint_not_found();
            return with_json(
                [&](nlohmann::json body) { return answer(handlers.create_backup_space(core, std::move(body))); });
        }
        if (path == "/api/v1/backup-directories/list") {
            return bearer(handlers.list_backup_directories, [&](const std::string& who) {
                return answer(handlers.list_backup_directories(core, request.body, who));
            });
        }
        if (path == "/api/v1/backup-directories/create") {
            return bearer(handlers.create_backup_directory, [&](const std::string& who) {
                return answer(handlers.create_backup_directory(core, request.body, who));
            });
        }
        if (path == "/api/v1/library/discovery/refresh") {
            return desktop(handlers.refresh_media_discovery,
                           [&] { return answer(handlers.refresh_media_discovery(core)); });
        }
        if (path == "/api/v1/library/discovery/cancel") {
            return desktop(handlers.cancel_media_discovery,
                           [&] { return answer(handlers.cancel_media_discovery(core)); });
        }
        return endpoint_not_found();
    }

    if (method == "GET") {
        if (path == "/health") {
            if (authorization) {
                if (auto who = require_auth(device); !who) return HttpResponse::from(std::move(who.error()));
            }
            return HttpResponse::json(200, health_payload());
        }
        if (path == "/api/v1/pairing") {
            if (!handlers.pairing_info || !handlers.public_pairing_info) return endpoint_not_found();
            return pairing_information(core, request, authorization, device, handlers);
        }
        if (path == "/api/v1/devices") {
            return bearer(handlers.devices_payload,
                          [&](const std::string&) { return answer(handlers.devices_payload(core)); });
        }
        if (path == "/api/v1/library/summary") {
            return bearer(handlers.library_summary,
                          [&](const std::string&) { return answer(handlers.library_summary(core)); });
        }
        if (path == "/api/v1/library/resources") {
            return bearer(handlers.library_resources, [&](const std::string& who) {
                return answer(handlers.library_resources(url, core, who));
            });
        }
        if (matches(segments, {"api", "v1", "library", "resources", ID, "preview"})) {
            return bearer(handlers.preview, [&](const std::string& who) {
                const std::string* range = request.header("range");
                return answer(handlers.preview(core, segments[4], who,
                                               range ? std::optional<std::string>(*range) : std::nullopt));
            });
        }
        if (path == "/api/v1/cleanup-events") {
            return bearer(handlers.cleanup_events,
                          [&](const std::string&) { return answer(handlers.cleanup_events(url, core)); });
        }
        if (matches(segments, {"api", "v1", "restore-events", ID, "manifest"})) {
            return bearer(handlers.restore_manifest, [&](const std::string& who) {
                return answer(handlers.restore_manifest(core, segments[3], who));
            });
        }
        if (matches(segments, {"api", "v1", "uploads", ID, "status"})) {
            return bearer(handlers.upload_status, [&](const std::string& who) {
                return answer(handlers.upload_status(core, segments[3], who));
            });
        }
    }
    return endpoint_not_found();
}

}  // namespace

std::vector<std::string_view> path_segments(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string_view> segments;
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return segments;
        path.remove_prefix(slash + 1);
    }
}

HttpResult<std::uint64_t> chunk_offset(const Url& url) {
    const auto value = query_param(url, "offset");
    if (!value) return 0;
    // Read as 0, "-5" would write the chunk over the first bytes of the file.
    const auto offset = parse_unsigned_decimal(*value);
    if (!offset) return http_fail(HttpError::bad_request("invalid chunk offset"));
    return *offset;
}

nlohmann::json health_payload() {
    return nlohmann::json{{"service", "kestrova-native-receiver"}, {"status", "ok"}};
}

HttpResponse lock_failed() { return HttpResponse::json_error(500, RECEIVER_LOCK_FAILED); }

std::optional<std::string_view> authorization_value(const Authorization& authorization) {
    if (!authorization) return std::nullopt;
    return std::string_view(*authorization);
}

HttpResult<std::string> require_auth(const std::optional<std::string>& device) {
    if (!device) return http_fail(unauthorized("authorization token is required"));
    return *device;
}

HttpResult<std::string> require_desktop_auth(const std::optional<std::string>& device) {
    if (!device) return http_fail(unauthorized("authorization token is required"));
    if (*device != DESKTOP_DEVICE_ID) {
        return http_fail(HttpError::forbidden("only the local Desktop session can audit the backup library"));
    }
    return *device;
}

bool verify_device_discovery_header(const NativeReceiverCore& core, std::string_view value) {
    if (value.size() != DISCOVERY_TAG_LENGTH) return false;
    const auto tag = base64url_decode(value);
    if (!tag || tag->size() != HMAC_SHA256_LENGTH) return false;
    std::string message;
    message.reserve(DEVICE_DISCOVERY_LABEL.size() + core.receiver_id.size() + core.tls_public_key_sha256.size() + 2);
    message.append(DEVICE_DISCOVERY_LABEL).append(":").append(core.receiver_id).append(":").append(
        core.tls_public_key_sha256);
    for (const auto& [device_id, device] : core.devices) {
        if (trim(device_id) == DESKTOP_DEVICE_ID) continue;
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (HMAC(EVP_sha256(), device_id.data(), static_cast<int>(device_id.size()),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
                 &length) == nullptr ||
            length != HMAC_SHA256_LENGTH) {
            continue;
        }
        if (CRYPTO_memcmp(digest.data(), tag->data(), HMAC_SHA256_LENGTH) == 0) return true;
    }
    return false;
}

HttpResponse route_request_from_source(HttpRequest request, SharedCore core, const std::string& source,
                                       const RouteHandlers& handlers) {
    {
        auto locked = core->lock();
        if (!locked) return lock_failed();
        if (auto available = require_backup_volume((*locked)->backup_root, (*locked)->backup_volume_uuid);
            !available) {
            return HttpResponse::from(std::move(available.error()));
        }
    }

    const auto url = parse_request_target(request.target);
    if (!url) return HttpResponse::json_error(400, "invalid request URL");
    const Segments segments = path_segments(url->path);
    Authorization authorization;
    if (const std::string* value = request.header("authorization")) authorization = *value;

    if (auto response = route_handler_locked(request, request.body, *url, segments, core, authorization, handlers)) {
        return std::move(*response);
    }

    if (request.method == "GET" && matches(segments, {"api", "v1", "restore-events", ID, "resources", ID, "download"}) &&
        handlers.restore_download) {
        auto locked = core->lock();
        if (!locked) return lock_failed();
        NativeReceiverCore& held = **locked;
        auto who = require_auth(held.authorize(authorization));
        if (!who) return HttpResponse::from(std::move(who.error()));
        return answer(handlers.restore_download(held, segments[3], segments[5], *who));
    }

    auto locked = core->lock();
    if (!locked) return lock_failed();
    NativeReceiverCore& held = **locked;
    const std::optional<std::string> device = held.authorize(authorization);
    return route_locked(request, *url, segments, held, source, authorization, device, handlers);
}

namespace {

// What a route demands before its body may be read.
enum class RouteAccess { open, token_if_sent, token, desktop };

struct RouteAccessRow {
    std::string_view method;
    std::string_view path;                                   // an exact path, or empty
    std::vector<std::optional<std::string_view>> pattern;    // a segment pattern when no path
    RouteAccess access;
};

// Every route of the table, by the form route_handler_locked, the download branch and
// route_locked match it with.
const std::vector<RouteAccessRow>& route_access_rows() {
    static const std::vector<RouteAccessRow> rows = {
        {"POST", {}, {"api", "v1", "uploads", ID, "resources", ID, "finish"}, RouteAccess::token},
        {"POST", {}, {"api", "v1", "uploads", ID, "resources", ID, "audit"}, RouteAccess::token},
        {"POST", "/api/v1/library/audit", {}, RouteAccess::token},
        {"PUT", {}, {"api", "v1", "uploads", ID, "resources", ID, "chunk"}, RouteAccess::token},
        {"GET", {}, {"api", "v1", "restore-events", ID, "resources", ID, "download"}, RouteAccess::token},
        {"DELETE", {}, {"api", "v1", "devices", ID}, RouteAccess::token},
        {"POST", "/api/v1/pair", {}, RouteAccess::open},
        {"POST", "/api/v1/manifest", {}, RouteAccess::token},
        {"POST", "/api/v1/cleanup-events", {}, RouteAccess::token},
        {"POST", "/api/v1/backup-spaces/create", {}, RouteAccess::open},
        {"POST", "/api/v1/backup-directories/list", {}, RouteAccess::token},
        {"POST", "/api/v1/backup-directories/create", {}, RouteAccess::token},
        {"POST", "/api/v1/library/discovery/refresh", {}, RouteAccess::desktop},
        {"POST", "/api/v1/library/discovery/cancel", {}, RouteAccess::desktop},
        {"GET", "/health", {}, RouteAccess::token_if_sent},
        {"GET", "/api/v1/pairing", {}, RouteAccess::token_if_sent},
        {"GET", "/api/v1/devices", {}, RouteAccess::token},
        {"GET", "/api/v1/library/summary", {}, RouteAccess::token},
        {"GET", "/api/v1/library/resources", {}, RouteAccess::token},
        {"GET", {}, {"api", "v1", "library", "resources", ID, "preview"}, RouteAccess::token},
        {"GET", "/api/v1/cleanup-events", {}, RouteAccess::token},
        {"GET", {}, {"api", "v1", "restore-events", ID, "manifest"}, RouteAccess::token},
        {"GET", {}, {"api", "v1", "uploads", ID, "status"}, RouteAccess::token},
    };
    return rows;
}

bool matches_row(const RouteAccessRow& row, std::string_view method, const Url& url, const Segments& segments) {
    if (row.method != method) return false;
    if (!row.path.empty()) return url.path == row.path;
    if (segments.size() != row.pattern.size()) return false;
    for (std::size_t at = 0; at < segments.size(); ++at) {
        if (row.pattern[at] && segments[at] != *row.pattern[at]) return false;
    }
    return true;
}

}  // namespace

HttpResult<void> check_request_head(const HttpRequest& head, bool body_follows, const SharedCore& core) {
    if (!body_follows) return {};
    auto locked = core->lock();
    if (!locked) return http_fail(HttpError::internal(std::string(RECEIVER_LOCK_FAILED)));
    NativeReceiverCore& held = **locked;
    if (auto available = require_backup_volume(held.backup_root, held.backup_volume_uuid); !available) {
        return http_fail(std::move(available.error()));
    }
    const auto url = parse_request_target(head.target);
    if (!url) return http_fail(HttpError::bad_request("invalid request URL"));
    const Segments segments = path_segments(url->path);
    const auto& rows = route_access_rows();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const RouteAccessRow& candidate) {
        return matches_row(candidate, head.method, *url, segments);
    });
    if (row == rows.end()) return http_fail(HttpError::not_found("endpoint not found"));
    if (row->access == RouteAccess::open) return {};

    Authorization authorization;
    if (const std::string* value = head.header("authorization")) authorization = *value;
    const std::optional<std::string> device = held.authorize(authorization);
    switch (row->access) {
        case RouteAccess::open:
            return {};
        case RouteAccess::token_if_sent:
            if (!authorization || device) return {};
            if (url->path == "/api/v1/pairing") return http_fail(unauthorized(std::string(TOKEN_INVALID)));
            return http_fail(unauthorized("authorization token is required"));
        case RouteAccess::token:
            if (auto who = require_auth(device); !who) return http_fail(std::move(who.error()));
            return {};
        case RouteAccess::desktop:
            if (auto who = require_desktop_auth(device); !who) return http_fail(std::move(who.error()));
            return {};
    }
    return {};
}

}  // namespace kestrova::native_receiver
