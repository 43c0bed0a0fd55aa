/*
 * Decides from the Host and Origin headers alone whether a request may go on, by comparing text:
 * no name is resolved and no state is kept. require_loopback_request demands a loopback Host
 * first; when an Origin is sent too, its scheme is cut off and the remainder goes through the same
 * authority test.
 */
#include "native_receiver/server/loopback_request.hpp"

#include <optional>
#include <string>

#include "common/text.hpp"

namespace kestrova::native_receiver {
namespace {

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        // The five-digit limit keeps value at 99999 or less, so it cannot overflow; 65536 passes
        // the loop and fails the last comparison.
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// The origin's scheme and "://" taken off; none when it is neither http nor https.
std::optional<std::string_view> origin_authority(std::string_view origin) {
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() > scheme.size() && eq_ignore_ascii_case(origin.substr(0, scheme.size()), scheme)) {
            return origin.substr(scheme.size());
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_loopback_authority(std::string_view authority) {
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets stay in the host, so "[::1]:8080" splits into "[::1]" and ":8080". A bare
        // "::1" is cut at its first colon instead and is refused.
        host = authority.substr(0, close + 1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
    }
    const std::string_view rest = authority.substr(host.size());
    if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) return false;
    return host == "127.0.0.1" || host == "[::1]" || eq_ignore_ascii_case(host, "localhost");
}

HttpResult<void> require_loopback_request(const HttpRequest& head) {
    const std::string* host = head.header("host");
    if (host == nullptr || !is_loopback_authority(*host)) {
        return http_fail(HttpError::forbidden(std::string(FOREIGN_HOST_REFUSED)));
    }
    if (const std::string* origin = head.header("origin")) {
        const auto authority = origin_authority(*origin);
        if (!authority || !is_loopback_authority(*authority)) {
            return http_fail(HttpError::forbidden(std::string(FOREIGN_ORIGIN_REFUSED)));
        }
    }
    return {};
}

}  // namespace kestrova::native_receiver
