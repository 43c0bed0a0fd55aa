/*
 * Parses http and https URLs into parts and puts the parts back together as text. parse_url cleans
 * the input and then takes the parts off a shrinking view from left to right: scheme, authority,
 * path, query, fragment. The host goes through parse_host, which picks IPv6, IPv4 or a domain name
 * and returns it in normalized form. Credentials, path, query and fragment are kept
 * percent-encoded, each by its own set of characters. The first failure ends the parse with a text
 * that starts with "invalid URL: ".
 */
#include "common/url.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <unicode/uidna.h>

#include "common/utf8.hpp"

namespace kestrova {
namespace {

std::unexpected<std::string> url_fail(std::string_view why) {
    return fail(std::string("invalid URL: ").append(why));
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
bool is_slash(char c) { return c == '/' || c == '\\'; }

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { fragment, special_query, path, userinfo };

// "%" is in none of the sets, so escapes already in the text stay as they are: "a%20b" is not
// turned into "a%2520b". Userinfo falls through to path and path to special_query, adding
// characters at each step. The fragment set stands apart: it encodes the backtick, which a query
// keeps, and leaves "#" and the single quote alone.
bool needs_encoding(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;  // C0 controls and everything beyond ASCII
    const char c = static_cast<char>(b);
    switch (set) {
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::userinfo:
            if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
                c == '\\' || c == ']' || c == '|') {
                return true;
            }
            [[fallthrough]];
        case EncodeSet::path:
            if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
            [[fallthrough]];
        case EncodeSet::special_query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : text) {
        // The unsigned byte matters: a plain char above 0x7F may be negative, and the shift below
        // would then index outside `digits`. The two bytes of U+00E9 become %C3%A9.
        const auto b = static_cast<unsigned char>(c);
        if (needs_encoding(b, set)) {
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0xF]);
        } else {
            out.push_back(c);
        }
    }
}

// Tabs and newlines anywhere, and C0 controls or spaces at either end, are not part of a URL.
std::string preprocess(std::string_view input) {
    const auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && edge(input.front())) input.remove_prefix(1);
    while (!input.empty() && edge(input.back())) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    // Validity is judged after the removals, since dropping a tab can join bytes that were apart.
    // Invalid bytes become U+FFFD, which a path then carries as %EF%BF%BD.
    return is_valid_utf8(out) ? out : lossy_utf8(out);
}

// Gives at least one part, even for empty text, so callers may use back(). A final dot gives an
// empty last part.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// One IPv4 part in decimal, octal ("0" prefix) or hex ("0x"). Values beyond 32 bits are
// clamped just above them: they fail the range checks all the same.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        // A digit too large for the radix fails the whole part: "08" is read as octal and is no
        // number. "0x" alone counts as 0.
        const bool ok = radix == 16 ? is_ascii_hex(c) : (is_ascii_digit(c) && hex_value(c) < radix);
        if (!ok) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c));
        // The clamp keeps the next multiplication far inside 64 bits, so a very long number cannot
        // wrap round to a small valid one.
        if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
    }
    return value;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
    return all_digits || ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return url_fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = ipv4_number(part);
        if (!number) return url_fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return url_fail("invalid IPv4 address");
    }
    // The last number fills all the bytes the others leave: with four parts it must be below 256,
    // with two below 2^24. So "127.1" gives 1 + (127 << 24), written as 127.0.0.1.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return url_fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// `piece` is the next slot to fill and `compress` the slot after "::", if one was seen. Groups are
// first stored from the left, and those after the "::" move to the right end once their number is
// known.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Reading past the end gives a zero byte, so lookahead needs no bounds check of its own; the
    // explicit tests of `p` tell the end from a real zero byte in the text.
    const auto at = [&](size_t i) { return i < in.size() ? in[i] : '\0'; };
    const auto bad = [] { return url_fail("invalid IPv6 address"); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return bad();
        if (at(p) == ':') {
            // A second "::" would leave the lengths of both gaps open.
            if (compress) return bad();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && p < in.size() && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.' && p < in.size()) {
            // An IPv4 address in the last 32 bits.
            if (length == 0) return bad();
            // The digits just read as hex are read again as decimal. The address needs two free
            // slots, so at most six may be filled.
            p -= length;
            if (piece > 6) return bad();
            int numbers_seen = 0;
            while (p < in.size()) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad();
                }
                if (!is_ascii_digit(at(p)) || p >= in.size()) return bad();
                while (p < in.size() && is_ascii_digit(at(p))) {
                    const unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!v4) v4 = digit;
                    else if (*v4 == 0) return bad();
                    else v4 = *v4 * 10 + digit;
                    if (*v4 > 255) return bad();
                    ++p;
                }
                // Two numbers share one 16-bit slot: 1.2 gives 1 * 0x100 + 2 = 0x0102, and the
                // slot advances after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad();
            break;
        }
        if (p < in.size() && at(p) == ':') {
            ++p;
            if (p >= in.size()) return bad();
        } else if (p < in.size()) {
            return bad();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the groups after "::" to the end, last one first. For "1::2:3" they sit in slots 2
        // and 3 with piece 4 and compress 2, so two swaps put 3 in slot 7 and 2 in slot 6 and
        // leave zeros between.
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<size_t> compress;
    size_t best = 1;
    for (size_t i = 0; i < 8;) {
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // A run further on needs only one colon, because the piece before it has already
            // written its own. At the start both are needed: 0:0:0:0:0:0:0:1 becomes [::1].
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (address[i] >> shift) & 0xF;
            // Leading zeros are dropped but the last nibble is written even when zero, so 0x00a0
            // gives a0 and 0 gives 0.
            if (nibble != 0 || started || shift == 0) {
                out.push_back(digits[nibble]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// UTS #46 ToASCII as URLs use it: non-transitional, bidi and joiner checks on, hyphen and DNS
// length checks off, STD3 rules off (the forbidden code points are checked afterwards).
Result<std::string> domain_to_ascii(const std::string& domain) {
    struct Close {
        void operator()(UIDNA* idna) const { uidna_close(idna); }
    };
    // Opened once on first use and shared by later calls. If opening fails, the null pointer stays
    // for the rest of the process and each domain name is refused.
    static const std::unique_ptr<UIDNA, Close> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                          UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return std::unique_ptr<UIDNA, Close>(U_SUCCESS(status) ? made : nullptr);
    }();
    if (!idna) return url_fail("host cannot be mapped (IDNA is unavailable)");
    // ICU reports these as errors although the length and hyphen checks do not apply here, so they
    // are masked out; other error bits still refuse the host.
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(
            idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
            static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            // On overflow ICU returns the length it needs, so the second try has room, plus one
            // byte for the terminator.
            out.assign(static_cast<size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0) break;
        out.resize(static_cast<size_t>(length));
        if (out.empty()) break;
        return out;
    }
    return url_fail("invalid host");
}

bool is_forbidden_domain_code_point(unsigned char b) {
    if (b <= 0x20 || b == 0x7F) return true;
    switch (b) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

Result<std::string> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return url_fail("invalid IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail(std::move(address.error()));
        return serialize_ipv6(*address);
    }
    // Escapes are decoded once and mapped before the checks, so those see the final characters:
    // "a%2Fb" becomes "a/b" and is refused, and full-width digits are already plain digits when
    // the number test runs. An escape that decodes to "%" is refused too.
    const std::string domain = lossy_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    for (const char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return url_fail("invalid host");
        }
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
    const auto dot = [](std::string_view part) { return part == "." || part == "%2e" || part == "%2E"; };
    if (s == "..") return true;
    // One dot is one or three characters long, so these two splits cover ".%2e", "%2e." and
    // "%2e%2e" in either letter case.
    for (const size_t split : {size_t{1}, size_t{3}}) {
        if (split < s.size() && dot(s.substr(0, split)) && dot(s.substr(split))) return true;
    }
    return false;
}

// The path between the authority and "?" or "#": segments split at "/" or "\", each
// percent-encoded, "." dropped and ".." removing the segment before it.
std::string parse_path(std::string_view input) {
    // The leading slash is removed because each segment gets its own at the end. An empty path
    // still gives one empty segment, so the result is at least "/".
    if (!input.empty() && is_slash(input.front())) input.remove_prefix(1);
    std::vector<std::string> segments;
    for (;;) {
        size_t end = 0;
        while (end < input.size() && !is_slash(input[end])) ++end;
        const bool last = end == input.size();
        std::string segment;
        append_encoded(segment, input.substr(0, end), EncodeSet::path);
        if (is_double_dot(segment)) {
            // A ".." above the root is ignored. As the last segment, "." or ".." leaves an empty
            // one, so "/a/b/.." gives "/a/" with its final slash.
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(std::move(segment));
        }
        if (last) break;
        input.remove_prefix(end + 1);
    }
    std::string path;
    for (const auto& segment : segments) path.append("/").append(segment);
    return path;
}

}  // namespace

// Decodes once from left to right, so "%2541" gives "%41". A "%" without two hex digits after it
// stays as it is. The result may be invalid UTF-8; the callers here pass it through lossy_utf8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
            is_ascii_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Pairs keep their order and duplicates. "a" gives an empty value, "a=b=c" the value "b=c", and
// empty pieces between "&" are skipped.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto decode = [](std::string_view part) {
        // Plus signs become spaces before decoding, so an escaped plus, %2B, comes out as "+".
        std::string plus_as_space(part);
        for (char& c : plus_as_space) {
            if (c == '+') c = ' ';
        }
        return lossy_utf8(percent_decode(plus_as_space));
    };
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        pairs.emplace_back(decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    return pairs;
}

Result<Url> parse_url(std::string_view raw) {
    const std::string input = preprocess(raw);
    std::string_view rest = input;

    // Scheme: an ASCII letter, then letters, digits, "+", "-" or ".", then ":".
    size_t colon = 0;
    if (rest.empty() || !is_ascii_alpha(rest[0])) return url_fail("missing scheme");
    while (colon < rest.size() && rest[colon] != ':') {
        const char c = rest[colon];
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
            return url_fail("missing scheme");
        }
        ++colon;
    }
    if (colon == rest.size()) return url_fail("missing scheme");
    Url url;
    for (const char c : rest.substr(0, colon)) {
        url.scheme.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (url.scheme != "http" && url.scheme != "https") return url_fail("unsupported scheme");
    rest.remove_prefix(colon + 1);

    // Any run of slashes before the authority is skipped, whether two or not.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);

    size_t authority_end = 0;
    while (authority_end < rest.size() && !is_slash(rest[authority_end]) &&
           rest[authority_end] != '?' && rest[authority_end] != '#') {
        ++authority_end;
    }
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);

    // Credentials: everything up to the last "@", split at the first ":".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        // An earlier "@" belongs to the credentials and is encoded: "a@b@host" gives the username
        // "a%40b".
        const std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return url_fail("missing host");
        const auto split = credentials.find(':');
        append_encoded(url.username, credentials.substr(0, split), EncodeSet::userinfo);
        if (split != std::string_view::npos) {
            append_encoded(url.password, credentials.substr(split + 1), EncodeSet::userinfo);
        }
    }

    // Host and port: a ":" outside brackets starts the port.
    size_t host_end = 0;
    bool in_brackets = false;
    for (; host_end < authority.size(); ++host_end) {
        const char c = authority[host_end];
        if (c == ':' && !in_brackets) break;
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
    }
    if (host_end == 0) return url_fail("missing host");
    auto host = parse_host(authority.substr(0, host_end));
    if (!host) return fail(std::move(host.error()));
    url.host = std::move(*host);
    if (host_end < authority.size()) {
        const std::string_view digits = authority.substr(host_end + 1);
        std::uint32_t port = 0;
        for (const char c : digits) {
            if (!is_ascii_digit(c)) return url_fail("invalid port");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checking after each digit keeps the value from overflowing on a long run of digits.
            if (port > 65535) return url_fail("invalid port");
        }
        const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
        // An empty port or the scheme's default is left unset, so href does not write port 80 back
        // for http.
        if (!digits.empty() && port != default_port) url.port = static_cast<std::uint16_t>(port);
    }

    // npos is the largest value, so the minimum is the first of the two marks, or npos when
    // neither occurs. A "?" after "#" is thereby part of the fragment.
    const size_t path_end = std::min(rest.find('?'), rest.find('#'));
    url.path = parse_path(rest.substr(0, std::min(path_end, rest.size())));
    if (path_end == std::string_view::npos) return url;
    rest.remove_prefix(path_end);

    if (rest.front() == '?') {
        const size_t query_end = rest.find('#');
        // Set even when nothing follows the "?", so href can write a bare "?" back; an unset query
        // means there was none.
        url.query.emplace();
        append_encoded(*url.query, rest.substr(1, query_end == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : query_end - 1),
                       EncodeSet::special_query);
        if (query_end == std::string_view::npos) return url;
        rest.remove_prefix(query_end);
    }
    url.fragment.emplace();
    append_encoded(*url.fragment, rest.substr(1), EncodeSet::fragment);
    return url;
}

std::string Url::href() const {
    std::string out = scheme + "://";
    // The "@" is written only when a name or password exists, so empty credentials vanish; a
    // password without a name gives ":password@".
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out.append(":").append(password);
        out += '@';
    }
    out += host;
    if (port) out.append(":").append(std::to_string(*port));
    out += path;
    if (query) out.append("?").append(*query);
    if (fragment) out.append("#").append(*fragment);
    return out;
}

}  // namespace kestrova
