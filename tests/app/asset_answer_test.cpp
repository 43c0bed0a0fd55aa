// Answers of the app origin: the table's files, the start page for unknown paths, and the page's
// policy with a fresh style nonce in every HTML answer.

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/asset_answer.hpp"
#include "app/build_identity.hpp"

namespace kestrova::app {
namespace {

// The placeholder stands twice, in the style element and in the meta element, so a rewrite that
// replaces only the first is noticed.
constexpr std::string_view PAGE =
    R"(<html><head><style nonce="__CSP_NONCE__">b{}</style><meta property="csp-nonce" nonce="__CSP_NONCE__"></head></html>)";
constexpr std::string_view STYLE = "b{color:red}";

// Only a view is made, with no copy, so the text must outlive it. PAGE and STYLE last as long as
// the program.
std::span<const unsigned char> bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The stylesheet comes first on purpose: the context test takes TABLE[0] alone to get a table
// without a start page.
const AssetRecord TABLE[] = {
    {"/assets/App-x1.css", "text/css; charset=utf-8", bytes(STYLE)},
    {"/index.html", "text/html; charset=utf-8", bytes(PAGE)},
};

AppContext context() {
    auto built = build_app_context(TABLE);
    EXPECT_TRUE(built);
    return *built;
}

// Takes the nonce out of the style-src directive. Without a match, found[1] is empty, so the
// caller's length check fails as well.
std::string nonce_of(const std::string& policy) {
    std::smatch found;
    EXPECT_TRUE(std::regex_search(policy, found, std::regex("style-src 'self' 'unsafe-inline' 'nonce-([A-Za-z0-9_-]+)'")))
        << policy;
    return found[1];
}

TEST(AppContext, DescribesTheHiddenMainWindowAndTheUpdater) {
    const auto ctx = context();
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.url, "index.html");
    EXPECT_EQ((std::pair{ctx.window.width, ctx.window.height}), (std::pair{1440.0, 900.0}));
    EXPECT_EQ((std::pair{ctx.window.min_width, ctx.window.min_height}), (std::pair{860.0, 620.0}));
    EXPECT_FALSE(ctx.window.visible);
    EXPECT_EQ(ctx.package_version.major, 1u);
    ASSERT_TRUE(ctx.updater["endpoints"].is_array());
    EXPECT_TRUE(ctx.updater["endpoints"][0].get<std::string>().ends_with("/updates/stable.json"));
    EXPECT_TRUE(ctx.updater["requireSignedVersion"].get<bool>());
    // The version, endpoint and key are the executable's build identity; the application's own
    // identity trusts the system's roots for its update service.
    const BuildIdentity& identity = build_identity();
    EXPECT_EQ(ctx.product.version, identity.version);
    EXPECT_EQ(ctx.updater["endpoints"][0], identity.update_endpoint);
    EXPECT_EQ(ctx.updater["pubkey"], identity.update_public_key);
    EXPECT_TRUE(identity.update_ca_file.empty());
    EXPECT_FALSE(ctx.update_ca_file);

    // Only the stylesheet is left. Without a start page there is nothing to answer unknown paths
    // with, so no context is built.
    const AssetRecord without_page[] = {TABLE[0]};
    EXPECT_FALSE(build_app_context(without_page));
}

TEST(AssetAnswer, EveryPageAnswerHasItsOwnNonceInPageAndPolicy) {
    const auto ctx = context();
    std::set<std::string> nonces;
    // Three spellings of the start page, one unknown route and one missing script. Even the
    // script's path gets the HTML page and its type, not an error.
    for (const char* path : {"/", "", "/index.html", "/settings", "/assets/missing.js"}) {
        const auto answer = answer_asset_request(ctx, path, "http://127.0.0.1:4321");
        ASSERT_TRUE(answer) << path;
        ASSERT_TRUE(answer->content_security_policy) << path;
        EXPECT_EQ(answer->mime, "text/html; charset=utf-8");
        const std::string nonce = nonce_of(*answer->content_security_policy);
        EXPECT_EQ(nonce.size(), 22u);
        // Both placeholders carry the answer's one nonce.
        EXPECT_EQ(*answer->rewritten, std::regex_replace(std::string(PAGE), std::regex("__CSP_NONCE__"), nonce));
        // The whole text is compared, so the loopback address passed in must appear under
        // media-src and nowhere else.
        EXPECT_EQ(*answer->content_security_policy,
                  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + nonce +
                      "'; img-src 'self' data:; connect-src 'self'; media-src 'self' http://127.0.0.1:4321");
        nonces.insert(nonce);
    }
    // A set drops duplicates, so five entries for five requests mean that no nonce was used twice.
    EXPECT_EQ(nonces.size(), 5u);
}

TEST(AssetAnswer, OtherFilesAreSentAsStoredWithoutAPolicy) {
    const auto answer = answer_asset_request(context(), "/assets/App-x1.css", "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->mime, "text/css; charset=utf-8");
    EXPECT_EQ(std::string(answer->stored.begin(), answer->stored.end()), STYLE);
    EXPECT_FALSE(answer->rewritten);
    EXPECT_FALSE(answer->content_security_policy);
}

TEST(AssetAnswer, SourcesJoinTheirDirective) {
    // The directive exists without 'self', so 'self' is added before the new source. Its old
    // source, data:, is kept.
    EXPECT_EQ(with_sources("default-src 'self'; style-src data:", "style-src", "'nonce-a'"),
              "default-src 'self'; style-src data: 'self' 'nonce-a'");
    // The directive is missing, so it is appended with the source alone, without 'self'. The
    // closing semicolon of the input is not doubled.
    EXPECT_EQ(with_sources("default-src 'self';", "media-src", "http://127.0.0.1:1"),
              "default-src 'self'; media-src http://127.0.0.1:1");
    // With no nonce and an empty media address there is nothing to add, and the policy comes back
    // unchanged.
    EXPECT_EQ(page_content_security_policy("style-src 'self'", std::nullopt, ""), "style-src 'self'");
}

}  // namespace
}  // namespace kestrova::app
