// Release channels and the https rules of the update addresses.

#include <string>

#include <gtest/gtest.h>

#include "app/release_channel.hpp"
#include "app/update_urls.hpp"

namespace kestrova::app_updates {
namespace {

// Names are compared by case and without trimming, and anything else, including an unset (null)
// value, gives stable rather than an error. A trailing newline is enough to lose the match.
TEST(ReleaseChannel, OnlyTheExactNamesSelectBetaOrCanary) {
    struct Case {
        const char* text;
        std::string_view channel;
    };
    const Case cases[] = {
        {nullptr, "stable"}, {"", "stable"},        {"beta", "beta"},     {"canary", "canary"},
        {"Beta", "stable"},  {" beta", "stable"},   {"beta\n", "stable"}, {"nightly", "stable"},
        {"stable", "stable"}, {"\xff\xfe", "stable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(release_channel_from_text(c.text), c.channel) << (c.text ? c.text : "(unset)");
    }
}

// Only the last path segment changes, so "releases/stable.json" becomes "releases/beta.json". An
// unknown channel keeps the stable file and is not an error.
TEST(ReleaseManifestEndpoint, ReplacesTheStableFileByTheChannels) {
    const std::string endpoint = "https://updates.example.org/releases/stable.json";
    struct Case {
        std::string_view channel;
        const char* expected;
    };
    const Case cases[] = {
        {"stable", "https://updates.example.org/releases/stable.json"},
        {"beta", "https://updates.example.org/releases/beta.json"},
        {"canary", "https://updates.example.org/releases/canary.json"},
        {"nightly", "https://updates.example.org/releases/stable.json"},
    };
    for (const auto& c : cases) {
        auto url = release_manifest_endpoint(endpoint, c.channel);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url, c.expected) << c.channel;
    }
    // The result is a normalised address: the host comes back in lower case while the explicit
    // port is kept.
    auto with_port = release_manifest_endpoint("https://Updates.Example.org:8443/stable.json", "beta");
    ASSERT_TRUE(with_port) << with_port.error();
    EXPECT_EQ(*with_port, "https://updates.example.org:8443/beta.json");
}

// An empty query ("stable.json?") is refused like a filled one, and the file name is compared by
// case, so "Stable.json" fails too. Each case asks for beta, which a valid endpoint would accept.
TEST(ReleaseManifestEndpoint, RefusesEndpointsThatAreNotPlainHttpsStableFiles) {
    for (const char* endpoint : {
             "http://updates.example.org/releases/stable.json",
             "https://updates.example.org/releases/stable.json?channel=beta",
             "https://updates.example.org/releases/stable.json?",
             "https://updates.example.org/releases/stable.json#x",
             "https://user@updates.example.org/releases/stable.json",
             "https://user:pw@updates.example.org/releases/stable.json",
             "https://updates.example.org/releases/latest.json",
             "https://updates.example.org/releases/stable.json/",
             "https://updates.example.org/releases/Stable.json",
             "https://updates.example.org/",
             "/releases/stable.json",
             "ftp://updates.example.org/stable.json",
             "",
         }) {
        EXPECT_FALSE(release_manifest_endpoint(endpoint, "beta")) << endpoint;
    }
}

TEST(HttpsUpdateUrl, NeedsHttpsAHostAndNoCredentials) {
    EXPECT_TRUE(is_https_update_url("https://cdn.example.org/p/kestrova.tar.gz?sig=1#a"));
    EXPECT_TRUE(is_https_update_url("HTTPS://cdn.example.org/p"));
    for (const char* url : {"http://cdn.example.org/p", "https://user@cdn.example.org/p", "https://:pw@cdn.example.org/p",
                            "file:///tmp/p", "https://", "cdn.example.org/p", ""}) {
        EXPECT_FALSE(is_https_update_url(url)) << url;
    }
}

}  // namespace
}  // namespace kestrova::app_updates
