#pragma once
// Answers of the app origin: the asset table's bytes, and for the HTML page its content
// security policy with a fresh style nonce. Every nonce placeholder of one answer gets the same
// nonce (the bundler's preloader copies the page's nonce onto the links it adds), and no two
// answers share one.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "common/result.hpp"

namespace kestrova::app {

inline constexpr std::string_view NONCE_PLACEHOLDER = "__CSP_NONCE__";

struct AssetAnswer {
    std::string_view mime;
    // The record's bytes as stored; for an HTML page, the rewritten text instead.
    std::span<const unsigned char> stored;
    std::optional<std::string> rewritten;
    std::optional<std::string> content_security_policy;
};

// 16 secure random bytes, Base64 without padding (URL alphabet, which nonces accept).
Result<std::string> fresh_nonce();

// `policy` with `sources` appended to `directive` (added at the end when missing). A directive
// that gains a nonce also gains 'self' when it lacks it.
std::string with_sources(std::string_view policy, std::string_view directive, std::string_view sources);

// The page's policy: the context's, the nonce in style-src (when given) and the video server's
// origin ("http://127.0.0.1:PORT", when given) in media-src.
std::string page_content_security_policy(std::string_view base, std::optional<std::string_view> nonce,
                                         std::string_view media_origin);

// The answer of one request path on the app origin; the error only when no nonce can be made.
Result<AssetAnswer> answer_asset_request(const AppContext& context, std::string_view request_path,
                                         std::string_view media_origin);

}  // namespace kestrova::app
