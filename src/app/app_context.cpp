/*
 * Fills an AppContext from the build identity and the given asset table. The version must parse
 * and the start page must be present before the rest is set, so the caller gets a complete record
 * or an error.
 */
#include "app/app_context.hpp"

#include "app/build_identity.hpp"

namespace kestrova::app {

Result<AppContext> build_app_context(AssetTable assets) {
    const BuildIdentity& identity = build_identity();
    AppContext context;
    context.product.version = std::string(identity.version);
    auto version = app_updates::parse_semantic_version(context.product.version);
    if (!version) return fail(std::move(version.error()));
    context.package_version = std::move(*version);
    // A hit alone is not enough: the entry's own path must match too, so a lookup answering with
    // another entry counts as none.
    if (!find_asset(assets, START_PAGE_PATH) || find_asset(assets, START_PAGE_PATH)->path != START_PAGE_PATH) {
        return fail("unable to build the application context: the asset table has no start page");
    }
    context.content_security_policy = std::string(BASE_CONTENT_SECURITY_POLICY);
    context.updater = nlohmann::json{
        {"endpoints", nlohmann::json::array({std::string(identity.update_endpoint)})},
        {"pubkey", std::string(identity.update_public_key)},
        {"requireSignedVersion", true},
        {"windows", {{"installMode", "passive"}}},
    };
    if (!identity.update_ca_file.empty()) context.update_ca_file = std::filesystem::path(identity.update_ca_file);
    context.assets = assets;
    return context;
}

}  // namespace kestrova::app
