/*
 * Judges and tidies the base address of a receiver, and encodes text for use in a URL. The scheme
 * is read by hand before the full parse, so that a wrong scheme gets its own message, and the host
 * is checked last. The parser's result serves only for checking: what is returned is the tidied
 * input. percent_encode stands apart and serves code that builds query strings.
 */
#include "desktop/receivers/receiver_addresses.hpp"

#include "common/local_host.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"

namespace kestrova::desktop {
namespace {

constexpr std::string_view INVALID_URL = "receiver URL is invalid";
constexpr std::string_view WRONG_SCHEME = "receiver URL must start with http:// or https://";
constexpr std::string_view NOT_LOCAL = "receiver URL must use localhost, a private LAN IP address, or a .local host";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme as a URL parser reads it: a letter, then letters, digits, "+", "-" or ".", up to
// the first ":". None when the text does not start with one ("192.168.1.2:8765" has none).
std::optional<std::string> url_scheme(std::string_view text) {
    if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return ascii_lowercase(text.substr(0, i));
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> normalize_base_url(std::string_view text) {
    // Without the trailing slashes, a path that starts with "/" can be appended without doubling
    // it.
    const std::string_view normalized = without_trailing_slashes(trim(text));
    const auto scheme = url_scheme(normalized);
    if (!scheme) return fail(std::string(INVALID_URL));
    if (*scheme != "http" && *scheme != "https") return fail(std::string(WRONG_SCHEME));
    const auto url = parse_url(normalized);
    if (!url) return fail(std::string(INVALID_URL));
    if (!is_local_receiver_host(std::string_view(url->host))) return fail(std::string(NOT_LOCAL));
    return std::string(normalized);
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // Where char is signed, a byte such as C3 is negative and would give a negative table
            // index. As unsigned, C3 splits into 12 and 3 and is written "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0f]);
        }
    }
    return out;
}

}  // namespace kestrova::desktop
