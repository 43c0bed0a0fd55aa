/*
 * Table-driven checks of parse_url, form_urlencoded_parse and percent_decode. The first test joins
 * request targets onto one fixed http origin and looks at host, path and query separately, the
 * second compares the href() of whole absolute URLs, and the third pins the error texts. parse_url
 * returns a result that converts to bool, and the value or the error may be read only after that
 * check. The tests share no state, so their order does not matter.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

#include "common/protocol_constants.hpp"

namespace kestrova {
namespace {

// Request targets as the router parses them: appended to the fixed origin.
TEST(Url, RequestTargetsBehindTheFixedOrigin) {
    // Joined without a separator, so the first character of the target decides where the host
    // ends. The expected hosts in the table spell out the value of REQUEST_TARGET_HOST and have to
    // change with it.
    const std::string origin = "http://" + std::string(REQUEST_TARGET_HOST);
    // Dot segments are resolved in their percent-encoded spelling too: in "/a/.%2e/b/%2e" the
    // second segment removes "a" and the last one leaves a closing slash, giving "/b/". An encoded
    // slash stays encoded and splits nothing, and empty segments are kept.
    const struct {
        const char* target;
        const char* host;
        const char* path;
        // nullopt means there was no question mark, an empty string that nothing followed it: "/x"
        // against "/x?".
        std::optional<std::string> query;
    } cases[] = {
        {"/health", "kestrova-receiver", "/health", std::nullopt},
        {"/a/./b/../c", "kestrova-receiver", "/a/c", std::nullopt},
        {"/a/%2e%2E/b", "kestrova-receiver", "/b", std::nullopt},
        {"/a/.%2e/b/%2e", "kestrova-receiver", "/b/", std::nullopt},
        {"/../../x", "kestrova-receiver", "/x", std::nullopt},
        {"/a/..", "kestrova-receiver", "/", std::nullopt},
        {"/a\\b", "kestrova-receiver", "/a/b", std::nullopt},
        {"//evil/x", "kestrova-receiver", "//evil/x", std::nullopt},
        {"/api/v1/uploads//resources/R/finish/", "kestrova-receiver",
         "/api/v1/uploads//resources/R/finish/", std::nullopt},
        {"/a%2fb", "kestrova-receiver", "/a%2fb", std::nullopt},
        {"/\xC3\xA9 {x}|^`\"<>", "kestrova-receiver", "/%C3%A9%20%7Bx%7D|%5E%60%22%3C%3E", std::nullopt},
        {"/x?a=1&b=%20x", "kestrova-receiver", "/x", "a=1&b=%20x"},
        {"/x?q=a b'\"{}", "kestrova-receiver", "/x", "q=a%20b%27%22{}"},
        {"?offset=5", "kestrova-receiver", "/", "offset=5"},
        {"/x?", "kestrova-receiver", "/x", ""},
        {"/a\t/b\n", "kestrova-receiver", "/a/b", std::nullopt},
        // A target without a leading "/" runs into the host and matches no route.
        {"health", "kestrova-receiverhealth", "/", std::nullopt},
        {"@evil/x", "evil", "/x", std::nullopt},
        {".example/x", "kestrova-receiver.example", "/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto url = parse_url(origin + c.target);
        // The streamed error() is evaluated only when the assertion fails, which is when url holds
        // an error.
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query);
    }
    // Each target spoils the host or port it runs into: a port above 65535, a port that is no
    // number, nothing after the "@", a bad percent escape, forbidden characters. ".1" makes the
    // last label numeric, so the whole host is read as an IPv4 address and fails.
    for (const char* target : {":99999/x", ":x/", "@/x", "%zz/", "<x>/", ".1/", "[::1]/"}) {
        EXPECT_FALSE(parse_url(origin + target)) << target;
    }
    // The "#" ends the query at once, so the query is present but empty, and the space is encoded
    // as part of the fragment.
    const auto fragment = parse_url(origin + "/x?#a b");
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->query, "");
    EXPECT_EQ(fragment->fragment, "a%20b");
}

TEST(Url, AbsoluteUrlsAreNormalised) {
    const struct {
        const char* input;
        // IPv6 hosts come out with the longest run of zero groups shortened: of the runs of two
        // and five in 0:0:1:0:0:0:0:0 the second goes, while the single zeros in 1:0:1:0:1:0:1:0
        // stay. A port is dropped only when it is the scheme's default, and 0080 counts as 80.
        const char* href;
    } cases[] = {
        {"HTTP://EXAMPLE.com:80", "http://example.com/"},
        {"https://example.com:443/a", "https://example.com/a"},
        {"http://example.com:0080/", "http://example.com/"},
        {"https://example.com:8443/", "https://example.com:8443/"},
        {"http://h:/", "http://h/"},
        {"http:\\\\h\\a", "http://h/a"},
        {"http:h/a", "http://h/a"},
        {"  http://h/a \x01", "http://h/a"},
        {"http://user:pa:ss@h/", "http://user:pa%3Ass@h/"},
        {"http://a@b@c/", "http://a%40b@c/"},
        {"http://exa%41mple/", "http://exaample/"},
        {"http://b\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
        {"http://a.b./", "http://a.b./"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0300.0250.0.1/", "http://192.168.0.1/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://[1:0:0:0:0:0:0:1]/", "http://[1::1]/"},
        {"http://[0:0:1:0:0:0:0:0]/", "http://[0:0:1::]/"},
        {"http://[1:0:1:0:1:0:1:0]/", "http://[1:0:1:0:1:0:1:0]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[::1.2.3.4]:81/", "http://[::102:304]:81/"},
        {"http://[FE80::1]/", "http://[fe80::1]/"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(Url, RefusesWhatTheRulesRefuse) {
    // 65536 is one above the highest port. "foo.09" and "foo.0x" end in a label that counts as
    // numeric, so they are refused as IPv4 addresses and not kept as names. "a%2525b" is decoded
    // once, to "a%25b", and the percent sign left over is not allowed in a host.
    const struct {
        const char* input;
        const char* error;
    } cases[] = {
        {"/relative", "invalid URL: missing scheme"},
        {"ftp://h/", "invalid URL: unsupported scheme"},
        {"http://", "invalid URL: missing host"},
        {"http://:80/", "invalid URL: missing host"},
        {"http://h:65536/", "invalid URL: invalid port"},
        {"http://1.2.3.4.5/", "invalid URL: invalid IPv4 address"},
        {"http://256.0.0.1/", "invalid URL: invalid IPv4 address"},
        {"http://foo.09/", "invalid URL: invalid IPv4 address"},
        {"http://foo.0x/", "invalid URL: invalid IPv4 address"},
        {"http://[::1/", "invalid URL: invalid IPv6 address"},
        {"http://[1::2::3]/", "invalid URL: invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7]/", "invalid URL: invalid IPv6 address"},
        {"http://[::1.2.3]/", "invalid URL: invalid IPv6 address"},
        {"http://a%2525b/", "invalid URL: invalid host"},
        {"http://xn--a/", "invalid URL: invalid host"},
        {"http://a|b/", "invalid URL: invalid host"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        // Stops before url.error() is read on a URL that parsed; href() is called only in that
        // case, to show what came out.
        ASSERT_FALSE(url) << c.input << " gave " << url->href();
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

TEST(Url, FormUrlencodedPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Pairs are split at "&" and then at the first "=", so "f=a=b" keeps "a=b" as its value. The
    // empty piece in "&&" gives no pair, but "=v" gives one with an empty name. Broken escapes
    // stay as written, and the byte FF, which is not UTF-8, becomes U+FFFD.
    EXPECT_EQ(form_urlencoded_parse("a=1&&b=x+y%20z&c&=v&d=%ff&e=%zz%4&f=a=b"),
              (Pairs{{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "v"}, {"d", "\xEF\xBF\xBD"},
                     {"e", "%zz%4"}, {"f", "a=b"}}));
    // Empty input gives no pairs, not one pair of empty strings.
    EXPECT_EQ(form_urlencoded_parse(""), Pairs{});
    EXPECT_EQ(percent_decode("%41%2f%"), "A/%");
}

}  // namespace
}  // namespace kestrova
