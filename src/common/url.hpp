#pragma once
// URLs of the http and https schemes, parsed the way browsers and the phone's URL library parse
// them (WHATWG URL rules for special schemes): tabs and newlines dropped, "\" read as "/",
// unsafe characters percent-encoded instead of refused, dot segments ("..", ".%2e", …)
// resolved, hosts lower-cased and IDNA-mapped (ICU UTS #46), IPv4 hosts in every legacy form
// ("0x7f.1") and IPv6 hosts normalised, default ports dropped.
//
// Why our own parser: Boost.URL follows RFC 3986, which refuses what these rules encode
// ("{", "|", raw UTF-8, …) and neither maps "\" nor decodes the legacy IPv4 forms, so a thin
// layer over it would not give the same paths and queries as the clients that build them.
//
// Only absolute URLs of these two schemes are read; anything else is an error. Input that is
// not valid UTF-8 is read as its lossy form (U+FFFD), as a decoder before the parser would.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kestrova {

struct Url {
    std::string scheme;    // "http" or "https"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    std::string host;      // serialized: a lower-case domain, dotted IPv4, or "[v6]"
    std::optional<std::uint16_t> port;  // absent for the scheme's default port
    std::string path;      // serialized, always starting with "/"
    std::optional<std::string> query;     // after "?", percent-encoded; "" for a bare "?"
    std::optional<std::string> fragment;  // after "#", percent-encoded

    std::string href() const;

    bool operator==(const Url&) const = default;
};

// Errors read "invalid URL: <why>".
Result<Url> parse_url(std::string_view input);

// "%41" becomes "A"; a "%" without two hex digits after it stays as it is. Gives bytes, which
// need not be UTF-8.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded pairs of a query: split at "&" (empty pieces skipped),
// each at its first "=" (none: empty value), "+" read as a space, percent escapes decoded, and
// bytes that are not UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query);

}  // namespace kestrova
