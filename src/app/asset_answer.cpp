/*
 * Answers a request on the app origin from the asset table. Records that are not HTML go out as a
 * view of their stored bytes; an HTML page is copied so that its nonce placeholders can be
 * replaced, and the same nonce then goes into the policy sent with it. The policy is edited as
 * text, first for the nonce and then for the media origin.
 */
#include "app/asset_answer.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "common/encoding.hpp"
#include "common/secure_random.hpp"
#include "common/text.hpp"

namespace kestrova::app {

Result<std::string> fresh_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto random = secure_random_bytes(bytes); !random) return fail(std::move(random.error()));
    return base64url_encode(bytes);
}

// With "default-src 'self'; style-src 'unsafe-inline'", directive style-src and sources
// 'nonce-abc', the result is "default-src 'self'; style-src 'unsafe-inline' 'self' 'nonce-abc'".
std::string with_sources(std::string_view policy, std::string_view directive, std::string_view sources) {
    std::vector<std::string> parts;
    bool found = false;
    for (std::size_t start = 0; start <= policy.size();) {
        // After the last semicolon find gives npos, which min cuts to the policy's size; start
        // then becomes size + 1 and ends the loop.
        const std::size_t end = std::min(policy.find(';', start), policy.size());
        std::string part(trim(policy.substr(start, end - start)));
        start = end + 1;
        if (part.empty()) continue;
        const std::string_view name = std::string_view(part).substr(0, part.find(' '));
        if (name == directive) {
            found = true;
            // The added spaces make this match 'self' only as a whole word, also at the end of the
            // directive.
            const bool has_self = (" " + part + " ").find(" 'self' ") != std::string::npos;
            if (!has_self && sources.starts_with("'nonce-")) part += " 'self'";
            part.append(" ").append(sources);
        }
        parts.push_back(std::move(part));
    }
    if (!found) {
        std::string part(directive);
        if (sources.starts_with("'nonce-")) part += " 'self'";
        parts.push_back(part.append(" ").append(sources));
    }
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += "; ";
        out += part;
    }
    return out;
}

std::string page_content_security_policy(std::string_view base, std::optional<std::string_view> nonce,
                                         std::string_view media_origin) {
    std::string policy(base);
    if (nonce) policy = with_sources(policy, "style-src", "'nonce-" + std::string(*nonce) + "'");
    if (!media_origin.empty()) policy = with_sources(policy, "media-src", media_origin);
    return policy;
}

Result<AssetAnswer> answer_asset_request(const AppContext& context, std::string_view request_path,
                                         std::string_view media_origin) {
    const AssetRecord* record = find_asset(context.assets, request_path);
    if (!record) return fail("unable to serve the page: the asset table has no start page");
    AssetAnswer answer{.mime = record->mime, .stored = record->bytes};
    if (!is_html(*record)) return answer;

    std::string page(reinterpret_cast<const char*>(record->bytes.data()), record->bytes.size());
    std::optional<std::string> nonce;
    if (page.find(NONCE_PLACEHOLDER) != std::string::npos) {
        auto made = fresh_nonce();
        if (!made) return fail("unable to make a page nonce: " + made.error());
        nonce = std::move(*made);
        // Each step skips the nonce just written, 22 characters for 16 bytes, so inserted text is
        // not searched again.
        for (std::size_t at = 0; (at = page.find(NONCE_PLACEHOLDER, at)) != std::string::npos; at += nonce->size()) {
            page.replace(at, NONCE_PLACEHOLDER.size(), *nonce);
        }
    }
    answer.content_security_policy = page_content_security_policy(context.content_security_policy, nonce, media_origin);
    answer.rewritten = std::move(page);
    return answer;
}

}  // namespace kestrova::app
