/*
 * Turns a raw log line into a masked copy by cutting it at white space and rewriting the tokens
 * from left to right. A token's key, looked up in the tables below, decides first; what the value
 * looks like comes second. Keys whose values may hold spaces, and local paths, also swallow the
 * tokens after them up to the next token with a key. The other tokens get their value replaced by
 * key and then pass a check for URLs, paths and digests. The only state carried from token to
 * token is whether the last one was the word "bearer". Tokens are views into the caller's line,
 * while the results are owned strings.
 */
#include "diagnostics/log_line_redaction.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/text.hpp"

namespace kestrova::diagnostics {
namespace {

// The placeholders hold no white space and no "=", so each stays within one token of the output
// and cannot be read as a key.
constexpr std::string_view REDACTED = "[redacted]";
constexpr std::string_view LOCAL_PATH = "[local-path]";
constexpr std::string_view RECEIVER_URL = "[receiver-url]";
constexpr std::string_view PAIRING_URL = "[pairing-url]";
constexpr std::string_view SHA256 = "[sha256]";
constexpr std::string_view MEDIA_FILE = "[media-file]";
constexpr std::string_view IPV6_REDACTED = "[ipv6-redacted]";
constexpr std::string_view ADDRESS_REDACTED = "[address-redacted]";

// The match is exact, and callers pass keys that normalized_log_key has lower-cased, so table
// entries must be lower-case to be found.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
    return std::ranges::find(keys, key) != keys.end();
}

// Keys whose value runs on over the following tokens that have no key of their own.
// "name" carries the name a phone gave a backup space it created.
constexpr std::array<std::string_view, 9> RUN_ON_SECRET_KEYS = {
    "ssid", "device_name", "display_name", "backup_space", "receiver_name", "backup_space_name",
    "client_device_name", "user_assigned_name", "name"};
constexpr std::array<std::string_view, 6> RUN_ON_PATH_KEYS = {"path", "source", "tmp_root",
                                                              "temp_path", "final_path", "backup_root"};
constexpr std::array<std::string_view, 3> RUN_ON_FILE_KEYS = {"file", "filename", "resource_filename"};

// Keys that mask only the rest of their own token.
constexpr std::array<std::string_view, 9> SECRET_KEYS = {"key", "auth", "token", "secret", "auth_token",
                                                         "fingerprint", "pairing_code", "authorization",
                                                         "tls_public_key_sha256"};
constexpr std::array<std::string_view, 3> URL_KEYS = {"url", "base_url", "receiver_url"};
constexpr std::array<std::string_view, 1> PAIRING_URL_KEYS = {"pairing_url"};
constexpr std::array<std::string_view, 2> HASH_KEYS = {"hash", "sha256"};
// The ids of a phone taking over an older pairing and of a space a phone created count too.
constexpr std::array<std::string_view, 10> IDENTIFIER_KEYS = {
    "udid",           "asset_id",         "device_id",           "upload_id",           "resource_id",
    "backup_space_id", "client_device_id", "old_client_device_id", "new_client_device_id", "space_id"};
constexpr std::array<std::string_view, 5> ADDRESS_KEYS = {"peer", "from", "remote", "remote_addr", "client_addr"};
constexpr std::array<std::string_view, 1> TARGET_KEYS = {"target"};

// redact_log_line asks this before anything else about a key, so a key listed here never reaches
// the single-token rules.
bool is_run_on_key(std::string_view key) {
    return listed(RUN_ON_SECRET_KEYS, key) || listed(RUN_ON_PATH_KEYS, key) || listed(RUN_ON_FILE_KEYS, key);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code point starting at `at` and its length; an invalid byte is one non-space unit.
std::pair<UChar32, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    // The window is at most four bytes, the longest UTF-8 sequence, which also keeps the length
    // within the 32-bit type ICU expects. `at` must be below text.size(); both callers loop under
    // that condition.
    const auto* window = reinterpret_cast<const std::uint8_t*>(text.data() + at);
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - at));
    std::int32_t used = 0;
    UChar32 c;
    U8_NEXT(window, used, length, c);
    return {c, static_cast<std::size_t>(used > 0 ? used : 1)};
}

std::vector<std::string_view> split_white_space(std::string_view line) {
    std::vector<std::string_view> tokens;
    // npos means "between tokens"; otherwise it is the offset where the current token began.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < line.size();) {
        const auto [c, used] = code_point_at(line, i);
        // U8_NEXT gives a negative value for malformed bytes, so those count as part of a token.
        // Unicode spaces such as U+00A0 or U+3000 split tokens just as an ASCII blank does.
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && start != std::string_view::npos) {
            tokens.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += used;
    }
    // A token that runs to the end of the line has no space after it to close it. A blank line
    // yields no tokens.
    if (start != std::string_view::npos) tokens.push_back(line.substr(start));
    return tokens;
}

// The predicate sees single bytes, not characters, and stripping stops at the first byte to keep
// on each side, so the inside of the text is left as it is. The result may be empty.
std::string_view strip_ends(std::string_view text, auto keep) {
    while (!text.empty() && !keep(text.front())) text.remove_prefix(1);
    while (!text.empty() && !keep(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint16_t> decimal_port(std::string_view text) {
    // Five digits at most, so the value cannot exceed 99999 and from_chars cannot overflow; that
    // is why its result is not examined. A sign or a blank also fails here.
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<in_addr> ipv4_address(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    // inet_pton needs a terminated string, which a view into the middle of a line is not.
    const std::string owned(text);
    in_addr address{};
    if (::inet_pton(AF_INET, owned.c_str(), &address) != 1) return std::nullopt;
    return address;
}

std::optional<in6_addr> ipv6_address(std::string_view text) {
    // 45 is the longest text form: six groups of four digits with their colons (30) and a dotted
    // IPv4 tail (15).
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string owned(text);
    in6_addr address{};
    if (::inet_pton(AF_INET6, owned.c_str(), &address) != 1) return std::nullopt;
    return address;
}

std::string masked_ipv4(std::string_view original, const in_addr& address) {
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
    if (octets[0] == 127) return std::string(original);
    return fmt::format("{}.{}.{}.xx", octets[0], octets[1], octets[2]);
}

bool is_ipv6_loopback(const in6_addr& address) { return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0; }

}  // namespace

std::string redact_address(std::string_view value) {
    // A socket address: IPv4 "a.b.c.d:port" or IPv6 "[addr]:port".
    if (value.starts_with('[')) {
        // "[fe80::1]:8443" becomes "[ipv6-redacted]:8443", the brackets coming from the
        // placeholder. Without a valid port the text falls through, and "[fe80::1]" ends as
        // "[address-redacted]" because inet_pton takes no brackets.
        const std::size_t close = value.find("]:");
        if (close != std::string_view::npos) {
            const auto address = ipv6_address(value.substr(1, close - 1));
            const auto port = decimal_port(value.substr(close + 2));
            if (address && port) {
                if (is_ipv6_loopback(*address)) return std::string(value);
                return fmt::format("{}:{}", IPV6_REDACTED, *port);
            }
        }
    }
    if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        const auto address = ipv4_address(value.substr(0, colon));
        const auto port = decimal_port(value.substr(colon + 1));
        if (address && port) {
            const auto* octets = reinterpret_cast<const std::uint8_t*>(&address->s_addr);
            if (octets[0] == 127) return std::string(value);
            return fmt::format("{}.{}.{}.xx:{}", octets[0], octets[1], octets[2], *port);
        }
    }
    if (const auto address = ipv4_address(value)) return masked_ipv4(value, *address);
    if (const auto address = ipv6_address(value)) {
        return is_ipv6_loopback(*address) ? std::string(value) : std::string(IPV6_REDACTED);
    }
    // Whatever does not parse is hidden whole, including host names, an empty value and an address
    // with punctuation stuck to it.
    return std::string(ADDRESS_REDACTED);
}

namespace {

// The value of a single-token key, by the key's row; none for a key that is not listed.
std::optional<std::string> redact_single_token_value(std::string_view key, std::string_view value) {
    if (listed(SECRET_KEYS, key)) return std::string(REDACTED);
    if (listed(URL_KEYS, key)) return std::string(RECEIVER_URL);
    if (listed(PAIRING_URL_KEYS, key)) return std::string(PAIRING_URL);
    if (listed(HASH_KEYS, key)) return std::string(SHA256);
    if (listed(IDENTIFIER_KEYS, key)) return redact_identifier(value);
    if (listed(ADDRESS_KEYS, key)) return redact_address(value);
    // Keeps the request path and drops the query: "/v1/items?id=7" gives "/v1/items". Without a
    // "?" find returns npos and the whole value stays.
    if (listed(TARGET_KEYS, key)) return std::string(value.substr(0, value.find('?')));
    return std::nullopt;
}

// Must list the same tables as redact_single_token_value. redact_log_line uses it to keep these
// keys out of its path rule, so that target=/v1/items is not masked as a local path.
bool is_single_token_key(std::string_view key) {
    return listed(SECRET_KEYS, key) || listed(URL_KEYS, key) || listed(PAIRING_URL_KEYS, key) ||
           listed(HASH_KEYS, key) || listed(IDENTIFIER_KEYS, key) || listed(ADDRESS_KEYS, key) ||
           listed(TARGET_KEYS, key);
}

bool is_shape_punctuation(char c) {
    constexpr std::string_view set = "\"'(),;[]{}";
    return set.find(c) != std::string_view::npos;
}

// A local path standing first in a text: a file URL, or an absolute path under any root (a
// backup folder may be mounted anywhere). A lone "/" names nothing.
bool starts_local_path(std::string_view text) {
    // Quotes and brackets around a path are ignored, so "(/srv/a)" counts as one.
    const std::string_view trimmed = strip_ends(text, [](char c) { return !is_shape_punctuation(c); });
    if (trimmed.size() >= 2 && trimmed.front() == '/') return true;
    return ascii_lowercase(trimmed.substr(0, 7)) == "file://";
}

// URLs, local paths and digests that stand first in a token.
std::string shape_pass(std::string candidate) {
    const std::string_view trimmed = strip_ends(candidate, [](char c) { return !is_shape_punctuation(c); });
    const std::string lower = ascii_lowercase(trimmed);
    if (lower.starts_with("kestrova://pair")) return std::string(PAIRING_URL);
    if (lower.starts_with("https://") || lower.starts_with("http://")) return std::string(RECEIVER_URL);
    // redact_log_line has already taken paths without a key. This catches a path with "=" inside
    // it: "/srv/a=b" yields the key "srv/a" and so is not seen as a bare path there.
    if (starts_local_path(trimmed)) return std::string(LOCAL_PATH);
    // A SHA-256 digest is 32 bytes, hence exactly 64 hex digits.
    if (trimmed.size() == 64 && std::ranges::all_of(trimmed, is_hex_digit)) return std::string(SHA256);
    return candidate;
}

bool is_bearer_word(std::string_view token) {
    return eq_ignore_ascii_case(strip_ends(token, is_ascii_alnum), "bearer");
}

}  // namespace

std::optional<std::string> normalized_log_key(std::string_view token) {
    // The first "=" decides, so "target=/a?b=c" has the key "target".
    const std::size_t equals = token.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key =
        strip_ends(token.substr(0, equals), [](char c) { return is_ascii_alnum(c) || c == '_'; });
    if (key.empty()) return std::nullopt;
    return ascii_lowercase(key);
}

std::string redact_identifier(std::string_view identifier) {
    const std::string_view text = trim(identifier);
    if (text.empty()) return "empty";
    // Byte offsets of the characters, so that the cuts below never split a multi-byte one.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        i += code_point_at(text, i).second;
    }
    // With eight or fewer, the first four and last four would show the whole text, so only the
    // count is given. Nine is the shortest that is cut: "abcdefghi" gives "abcd...fghi".
    if (starts.size() <= 8) return fmt::format("id:{}", starts.size());
    const std::string_view head = text.substr(0, starts[4]);
    const std::string_view tail = text.substr(starts[starts.size() - 4]);
    return fmt::format("{}...{}", head, tail);
}

std::optional<std::string_view> redaction_file_extension(std::string_view value) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    // `<=` lets a trailing "/" give one last empty component, which is skipped: "a/b.heic/" still
    // yields "heic". The returned view points into `value`.
    while (start <= value.size()) {
        const std::size_t slash = value.find('/', start);
        const std::string_view component =
            value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!component.empty() && component != ".") last = component;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    const std::size_t dot = last->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return last->substr(dot + 1);
}

std::string redact_media_filename(std::string_view value) {
    const auto extension = redaction_file_extension(value);
    // Keeps free text after a dot from passing as an extension: "My trip. to Rome" yields " to
    // Rome", whose blanks fail the test, so only the placeholder is returned.
    if (!extension || extension->empty() || extension->size() > 12 || !std::ranges::all_of(*extension, is_ascii_alnum)) {
        return std::string(MEDIA_FILE);
    }
    return fmt::format("{}.{}", MEDIA_FILE, ascii_lowercase(*extension));
}

std::string redact_log_line(std::string_view line) {
    const std::vector<std::string_view> tokens = split_white_space(line);
    std::vector<std::string> out;
    out.reserve(tokens.size());
    bool pending_bearer = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        // Comes before the key lookup, so the token after "Bearer" is masked whole even when it
        // has the form key=value.
        if (pending_bearer) {
            out.emplace_back(REDACTED);
            pending_bearer = false;
            continue;
        }
        if (is_bearer_word(token)) {
            out.emplace_back("Bearer");
            pending_bearer = true;
            continue;
        }
        const auto key = normalized_log_key(token);
        const std::size_t equals = token.find('=');
        if (key && is_run_on_key(*key)) {
            // The value is put back together because a file name may hold spaces: "file=IMG
            // 1.HEIC" arrives as two tokens and gives "file=[media-file].heic". Only the file keys
            // use the collected text.
            std::string value(token.substr(equals + 1));
            // The run ends at the next token with a key, so the fields after it stay readable; a
            // word without one is taken as part of the value.
            while (i + 1 < tokens.size() && !normalized_log_key(tokens[i + 1])) {
                ++i;
                if (!value.empty()) value += ' ';
                value += tokens[i];
            }
            std::string placeholder;
            if (listed(RUN_ON_SECRET_KEYS, *key)) placeholder = REDACTED;
            else if (listed(RUN_ON_PATH_KEYS, *key)) placeholder = LOCAL_PATH;
            else placeholder = redact_media_filename(value);
            // The key is written as it stood in the line, not in its normalized form.
            out.push_back(fmt::format("{}={}", token.substr(0, equals), placeholder));
            continue;
        }
        // A path may hold spaces, so it takes the following tokens up to the next one with a key
        // of its own; the same goes for a path that opens the value of a key not listed
        // (error=/srv/My Photos/IMG 1.HEIC).
        const bool bare_path = !key && starts_local_path(token);
        // `key` is tested first because `equals` is a real position only when there is a key.
        const bool path_value = key && !is_single_token_key(*key) && starts_local_path(token.substr(equals + 1));
        if (bare_path || path_value) {
            while (i + 1 < tokens.size() && !normalized_log_key(tokens[i + 1])) ++i;
            out.push_back(bare_path ? std::string(LOCAL_PATH) : fmt::format("{}={}", token.substr(0, equals), LOCAL_PATH));
            continue;
        }
        std::string candidate(token);
        if (key) {
            // No value means the key is in no table, and the token goes on to shape_pass
            // unchanged.
            if (auto replaced = redact_single_token_value(*key, token.substr(equals + 1))) {
                candidate = fmt::format("{}={}", token.substr(0, equals), *replaced);
            }
        }
        out.push_back(shape_pass(std::move(candidate)));
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += out[i];
    }
    return joined;
}

std::vector<std::string> redact_log_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> redacted;
    redacted.reserve(lines.size());
    // No state passes from one line to the next, so each result depends on its own line alone.
    for (const std::string& line : lines) redacted.push_back(redact_log_line(line));
    return redacted;
}

}  // namespace kestrova::diagnostics
