#pragma once
// The desktop as an HTTP client of its own receivers: blocking requests, a fresh libcurl easy
// handle (and so a new connection) per request, one overall timeout per request, answers of
// status 400 and above reported as failures. An https server is trusted when its certificate
// carries the key of one of the user's receivers (the TLS folder's key files), else only with a
// chain to the system's roots; verification is never turned off.
//
// Every request walks the candidate base URLs of receiver_request_base_urls in order. A failed
// exchange records "receiver request failed: {}" and the next candidate is tried; the first
// answer below 400 ends the walk: its body is read as JSON (nesting limit 128, size limit
// RECEIVER_ANSWER_MAX_BYTES) and a body that does not read is "receiver JSON was invalid: {}".
// When every candidate failed, the last recorded failure is the result. A receiver's error body
// is never passed on, and nothing here logs: the bearer token goes only into its header.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"

namespace kestrova::desktop {

// GET and DELETE requests to a receiver are bounded by this, whatever the caller.
inline constexpr std::chrono::milliseconds RECEIVER_REQUEST_TIMEOUT{4000};
// The largest answer body read; a longer one ends the call as invalid JSON.
inline constexpr std::size_t RECEIVER_ANSWER_MAX_BYTES = 64u * 1024 * 1024;

// The answer of GET /health.
struct ReceiverHealthResponse {
    std::string status;
    std::string service;

    bool operator==(const ReceiverHealthResponse&) const = default;
};

constexpr auto json_record(std::type_identity<ReceiverHealthResponse>) {
    using T = ReceiverHealthResponse;
    using json::field;
    return json::record<T>("ReceiverHealthResponse", field("status", &T::status), field("service", &T::service));
}

enum class ReceiverMethod { get, post, del };

struct ReceiverRequest {
    ReceiverMethod method = ReceiverMethod::get;
    // Starts with "/" and may carry a query; appended to each candidate as it is.
    std::string path;
    // Sent as "Authorization: Bearer {}".
    std::optional<std::string> bearer_token;
    // For POST: written as compact JSON with the content type "application/json".
    std::optional<nlohmann::json> json_body;
    // Bounds the whole exchange: connecting, sending and reading the answer.
    std::chrono::milliseconds timeout = RECEIVER_REQUEST_TIMEOUT;
    std::size_t max_answer_bytes = RECEIVER_ANSWER_MAX_BYTES;
};

// The request loop over explicit candidates: the body of the first answer below 400, or the
// failure text. Only http and https URLs are requested; a loopback candidate never goes through
// a proxy. A body over the size limit ends the walk with "receiver JSON was invalid: {}".
Result<std::string> receiver_request_body(const std::vector<std::string>& candidates,
                                          const ReceiverRequest& request);

// The body read as a T under the outside-input limits, or "receiver JSON was invalid: {}".
template <class T>
Result<T> read_receiver_json(std::string_view body, std::size_t max_bytes = RECEIVER_ANSWER_MAX_BYTES) {
    auto value = json::read<T>(body, json::ReadOptions{.max_bytes = max_bytes, .max_depth = json::default_max_depth});
    if (!value) return fail(fmt::format("receiver JSON was invalid: {}", value.error()));
    return value;
}

template <class T>
Result<T> request_receiver_json(const std::vector<std::string>& candidates, const ReceiverRequest& request) {
    auto body = receiver_request_body(candidates, request);
    if (!body) return fail(std::move(body.error()));
    return read_receiver_json<T>(*body, request.max_answer_bytes);
}

// GET of `path` without authorization, read as a typed record (ReceiverHealthResponse with
// "/health").
template <class T>
Result<T> get_json(std::string_view base_url, std::string_view path,
                   std::chrono::milliseconds timeout = RECEIVER_REQUEST_TIMEOUT) {
    ReceiverRequest request;
    request.path = std::string(path);
    request.timeout = timeout;
    return request_receiver_json<T>(receiver_request_base_urls(base_url), request);
}

// GET of `path` with the bearer token.
Result<nlohmann::json> get_json_with_token(std::string_view base_url, std::string_view path,
                                           std::string_view token,
                                           std::chrono::milliseconds timeout = RECEIVER_REQUEST_TIMEOUT);

// POST of `body` to `path` with the bearer token, bounded by the caller's timeout.
Result<nlohmann::json> post_json_with_token_timeout(std::string_view base_url, std::string_view path,
                                                    std::string_view token, const nlohmann::json& body,
                                                    std::chrono::milliseconds timeout);

}  // namespace kestrova::desktop
