/*
 * Decides from one table of routes what happens to a request, from its head to its answer. While
 * the body is still to come, the table gives its size limit, an early refusal of the head and, for
 * some rows, a sink for the bytes. The finished request then passes the backup volume check, the
 * route lookup, the token check and any JSON parsing before it reaches the row's handler. A row
 * either runs with the core mutex held here or takes the mutex in its own handler. GET /health has
 * a shortcut that answers from the core's published view without waiting for that mutex.
 */
#include "native_receiver/server/route_table.hpp"

#include <chrono>

#include "common/receiver_time.hpp"
#include "common/storage_error.hpp"
#include "native_receiver/server/http_numbers.hpp"

namespace kestrova::native_receiver {
namespace {

// The two texts tell apart the rows that accept a request without a token: token_if_sent answers
// an unknown token with the "required" text, valid_token_if_sent with this one.
constexpr std::string_view TOKEN_INVALID = "authorization token is invalid";
constexpr std::string_view TOKEN_REQUIRED = "authorization token is required";

HttpResponse endpoint_not_found() { return HttpResponse::json_error(404, "endpoint not found"); }

HttpError unauthorized(std::string_view message) { return HttpError{401, std::string(message), std::nullopt}; }

bool is_segment_pattern(std::string_view path) { return path.find('*') != std::string_view::npos; }

// Whether the pattern's segments ("*" for any) are exactly these.
bool segments_match(std::string_view pattern, std::span<const std::string_view> segments) {
    std::size_t at = 0;
    for (std::size_t start = 1;;) {  // past the leading "/"
        const auto slash = pattern.find('/', start);
        // For the last word `slash` is npos, and the oversized length that results makes substr
        // take the rest of the pattern.
        const std::string_view word = pattern.substr(start, slash - start);
        // The size is tested first, so segments[at] is never read past the end. A "*" stands for
        // exactly one segment, which may be empty.
        if (at == segments.size() || (word != "*" && word != segments[at])) return false;
        ++at;
        if (slash == std::string_view::npos) return at == segments.size();
        start = slash + 1;
    }
}

// The row's demand on the device `authorize` found (`device`) for the request's token, if any.
HttpResult<void> authenticate(RouteAuthentication authentication, const Authorization& authorization,
                              const std::optional<std::string>& device) {
    // `device` is set only when the token was recognised, so a header without a device means an
    // unknown token. The two if-sent kinds let a request with no header through, and its handler
    // then sees no device.
    switch (authentication) {
        case RouteAuthentication::none:
            return {};
        case RouteAuthentication::token_if_sent:
            if (authorization && !device) return http_fail(unauthorized(TOKEN_REQUIRED));
            return {};
        case RouteAuthentication::valid_token_if_sent:
            if (authorization && !device) return http_fail(unauthorized(TOKEN_INVALID));
            return {};
        case RouteAuthentication::token:
            if (auto who = require_auth(device); !who) return http_fail(std::move(who.error()));
            return {};
        case RouteAuthentication::desktop:
            if (auto who = require_desktop_auth(device); !who) return http_fail(std::move(who.error()));
            return {};
    }
    // Reached only by a value without a case above, and it lets the request through, so each new
    // kind of authentication needs its own case.
    return {};
}

Authorization authorization_of(const HttpRequest& request) {
    // Whatever the header holds counts as a token that was sent, so a malformed value is refused
    // by the if-sent rows just as an unknown token is.
    if (const std::string* value = request.header("authorization")) return *value;
    return std::nullopt;
}

}  // namespace

bool route_matches(const Route& route, std::string_view method, const Url& url,
                   std::span<const std::string_view> segments) {
    if (route.method != method) return false;
    // A plain row needs the whole path to be equal. A row with "*" is compared by segments, for
    // which path_segments has already dropped the slashes at both ends.
    if (!is_segment_pattern(route.path)) return url.path == route.path;
    return segments_match(route.path, segments);
}

const Route* find_route(const RouteTable& table, std::string_view method, const Url& url,
                        std::span<const std::string_view> segments) {
    // The first matching row wins, so a plain path that a "*" row would also match has to stand
    // before it in the table. The result points into the table, which must outlive its use.
    for (const Route& route : table) {
        if (route_matches(route, method, url, segments)) return &route;
    }
    return nullptr;
}

std::vector<std::string_view> path_segments(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // The segments are views into the caller's path, which must outlive them. Slashes at the ends
    // are gone by now, but a double slash inside gives an empty segment: "/a//b/" becomes a, an
    // empty one and b. The path "/" gives a single empty segment, so the list is never empty.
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
    // A request without the parameter means the start of the file; one that is present but
    // unreadable is refused below.
    if (!value) return 0;
    // Read as 0, "-5" would write the chunk over the first bytes of the file.
    const auto offset = parse_unsigned_decimal(*value);
    if (!offset) return http_fail(HttpError::bad_request("invalid chunk offset"));
    return *offset;
}

nlohmann::json health_payload() {
    return nlohmann::json{{"service", "kestrova-native-receiver"}, {"status", "ok"}};
}

RouteTable health_routes() {
    // health_without_waiting finds this row by its path and its locking, and calls the handler
    // with no core held. The handler must therefore go on ignoring the core in its call.
    return {
        {.method = "GET",
         .path = "/health",
         .authentication = RouteAuthentication::token_if_sent,
         .handler = [](RouteCall&) { return HttpResponse::json(200, health_payload()); }},
    };
}

HttpResponse route_answer(JsonResult result) {
    if (!result) return HttpResponse::from(std::move(result.error()));
    return HttpResponse::json(200, std::move(*result));
}

HttpResponse route_answer(HttpResult<HttpResponse> result) {
    if (!result) return HttpResponse::from(std::move(result.error()));
    return std::move(*result);
}

HttpResponse lock_failed() { return HttpResponse::json_error(500, RECEIVER_LOCK_FAILED); }

std::optional<std::string_view> authorization_value(const Authorization& authorization) {
    if (!authorization) return std::nullopt;
    // A view into the caller's string, so `authorization` has to outlive the result.
    return std::string_view(*authorization);
}

HttpResult<std::string> require_auth(const std::optional<std::string>& device) {
    if (!device) return http_fail(unauthorized(TOKEN_REQUIRED));
    return *device;
}

HttpResult<std::string> require_desktop_auth(const std::optional<std::string>& device) {
    if (!device) return http_fail(unauthorized(TOKEN_REQUIRED));
    // An unknown token has already been answered with 401; a recognised device that is not the
    // desktop gets the forbidden error instead, since a new token would not help it.
    if (*device != DESKTOP_DEVICE_ID) {
        return http_fail(HttpError::forbidden("only the local Desktop session can audit the backup library"));
    }
    return *device;
}

namespace {

// GET /health answered from what the core published at its last unlock, so a poll never waits
// behind a change holding the core mutex: the same gate, the same token check, and the
// device's sighting recorded at once when the mutex is free, else at the core's next lock.
// None when the request is not that route or the core has published nothing yet.
std::optional<HttpResponse> health_without_waiting(HttpRequest& request, const SharedCore& shared,
                                                   const std::string& source, const RouteTable& table) {
    NativeReceiverCoreMutex& core = *shared;
    // Giving up here sends the request down the locking path, where the failed lock is reported as
    // a 500.
    if (core.is_poisoned()) return std::nullopt;
    const auto url = parse_request_target(request.target);
    if (!url) return std::nullopt;
    const std::vector<std::string_view> segments = path_segments(url->path);
    const Route* route = find_route(table, request.method, *url, segments);
    if (!route || route->path != "/health" || route->locking != RouteLocking::router) return std::nullopt;

    const Authorization authorization = authorization_of(request);
    const auto hash = bearer_token_hash(authorization_value(authorization));
    const auto view = read_access_view(core.published(), hash);
    if (!view) return std::nullopt;
    // Checked before the token, as on the locking path, so a missing backup volume gives the same
    // answer on both.
    if (auto available = require_backup_volume(view->backup_root, view->backup_volume_uuid); !available) {
        return HttpResponse::from(std::move(available.error()));
    }

    std::optional<std::string> device = view->device_id;
    if (device) {
        // When the mutex is free, the core's own answer replaces the published one, so a token
        // dropped since the last unlock is no longer accepted. The lock ends with this statement,
        // before the token check and the handler.
        if (auto locked = core.try_lock()) {
            device = (*locked)->authorize(authorization_value(authorization));
        } else {
            // Reads *hash, which relies on the view naming a device only when there was a hash to
            // look up.
            queue_sighting(core.published(),
                           {*hash, *device, iso8601_now(), std::chrono::steady_clock::now()});
        }
    }
    if (auto allowed = authenticate(route->authentication, authorization, device); !allowed) {
        return HttpResponse::from(std::move(allowed.error()));
    }
    RouteCall call{request, *url, segments, source, authorization, shared, nullptr, device, {}};
    return route->handler(call);
}

}  // namespace

HttpResponse route_request_from_source(HttpRequest request, SharedCore core, const std::string& source,
                                       const RouteTable& table) {
    // Tried before any lock is taken; no answer means the request goes the full way below.
    if (auto answered = health_without_waiting(request, core, source, table)) return std::move(*answered);
    {
        // The scope frees the mutex after the volume check. Rows that lock in their handler would
        // otherwise wait for a mutex this same call holds.
        auto locked = core->lock();
        if (!locked) return lock_failed();
        if (auto available = require_backup_volume((*locked)->backup_root, (*locked)->backup_volume_uuid);
            !available) {
            return HttpResponse::from(std::move(available.error()));
        }
    }

    const auto url = parse_request_target(request.target);
    if (!url) return HttpResponse::json_error(400, "invalid request URL");
    const std::vector<std::string_view> segments = path_segments(url->path);
    const Authorization authorization = authorization_of(request);
    const Route* route = find_route(table, request.method, *url, segments);

    // The row's body, then its handler.
    const auto run = [&](NativeReceiverCore* held, const std::optional<std::string>& device) -> HttpResponse {
        // For a row that locks in its handler, `held` is null and `device` is empty: its handler
        // has to take the mutex and check the token itself. The call is built from this function's
        // locals and lives only as long as the handler runs.
        RouteCall call{request, *url, segments, source, authorization, core, held, device, {}};
        if (route->body == RouteBody::json) {
            // A body that does not parse is answered here and the handler is not called. On the
            // path that locks here, the token has been checked by then, so a refused caller gets
            // that refusal and not a JSON error.
            auto body = parse_json(request.body);
            if (!body) return HttpResponse::from(std::move(body.error()));
            call.json = std::move(*body);
        }
        return route->handler(call);
    };

    // Only the availability gate has held the core mutex for these.
    if (route && route->locking == RouteLocking::handler) return run(nullptr, std::nullopt);

    // Held until the function returns, so the token check and the handler see one unchanged core.
    // The handler must use the core it is given and not lock again.
    auto locked = core->lock();
    if (!locked) return lock_failed();
    NativeReceiverCore& held = **locked;
    // Every request on this path, whatever its route or none, so a recognised token always
    // refreshes its device.
    const std::optional<std::string> device = held.authorize(authorization_value(authorization));
    if (!route) return endpoint_not_found();
    if (auto allowed = authenticate(route->authentication, authorization, device); !allowed) {
        return HttpResponse::from(std::move(allowed.error()));
    }
    return run(&held, device);
}

HttpResult<void> check_request_head(const RouteTable& table, const HttpRequest& head, bool body_follows,
                                    const SharedCore& core) {
    // Without a body there is nothing to save by refusing early; route_request_from_source makes
    // its own checks.
    if (!body_follows) return {};
    auto locked = core->lock();
    if (!locked) return http_fail(HttpError::internal(std::string(RECEIVER_LOCK_FAILED)));
    NativeReceiverCore& held = **locked;
    if (auto available = require_backup_volume(held.backup_root, held.backup_volume_uuid); !available) {
        return http_fail(std::move(available.error()));
    }
    const auto url = parse_request_target(head.target);
    if (!url) return http_fail(HttpError::bad_request("invalid request URL"));
    const std::vector<std::string_view> segments = path_segments(url->path);
    const Route* route = find_route(table, head.method, *url, segments);
    if (!route) return http_fail(HttpError::not_found("endpoint not found"));
    // Returns before authorize, so the head of a row open to everyone does not look up a device.
    if (route->authentication == RouteAuthentication::none) return {};
    const Authorization authorization = authorization_of(head);
    // Tests the row's demand whatever its locking, so a row that locks in its handler has its
    // token checked here too when a body follows.
    return authenticate(route->authentication, authorization, held.authorize(authorization_value(authorization)));
}

std::shared_ptr<RequestBodySink> open_route_body_sink(const RouteTable& table, const HttpRequest& head,
                                                      std::uint64_t length, const SharedCore& core) {
    const auto url = parse_request_target(head.target);
    if (!url) return nullptr;
    const std::vector<std::string_view> segments = path_segments(url->path);
    const Route* route = find_route(table, head.method, *url, segments);
    // No sink for rows that lock here. The null result also covers an unreadable target and an
    // unknown route, so the caller cannot tell these cases apart and gets the real error from the
    // other checks.
    if (!route || !route->body_sink || route->locking != RouteLocking::handler) return nullptr;
    // A copy of the head with an empty body. It and the other locals end with this function, so a
    // sink must copy what it needs and not keep references to the call.
    HttpRequest request{head.method, head.target, head.headers, {}, {}, 0};
    const Authorization authorization = authorization_of(request);
    // Left empty, as is the device below: the function that opens the sink cannot rely on either
    // and has only the head, the token and the core to go by.
    const std::string source;
    const std::optional<std::string> device;
    RouteCall call{request, *url, segments, source, authorization, core, nullptr, device, {}};
    return route->body_sink(call, length);
}

std::uint64_t route_body_limit(const RouteTable& table, std::string_view method, std::string_view target) {
    // Without a "?" the search gives npos and the whole target is the path.
    const std::string_view path = target.substr(0, target.find('?'));
    for (const Route& route : table) {
        if (route.method != method) continue;
        const bool applies = is_segment_pattern(route.path) ? path.ends_with(route.path.substr(route.path.rfind('/')))
                                                            : path == route.path;
        if (applies) return route.body_limit;
    }
    return DEFAULT_BODY_LIMIT;
}

}  // namespace kestrova::native_receiver
