#include "app/app_context.hpp"

#include <kestrova_build_settings.hpp>

namespace kestrova::app {

Result<AppContext> build_app_context(AssetTable assets) {
    AppContext context;
    auto version = app_updates::parse_semantic_version(context.product.version);
    if (!version) return fail(std::move(version.error()));
    context.package_version = std::move(*version);
    if (!find_asset(assets, START_PAGE_PATH) || find_asset(assets, START_PAGE_PATH)->path != START_PAGE_PATH) {
        return fail("unable to build the application context: the asset table has no start page");
    }
    context.content_security_policy = std::string(BASE_CONTENT_SECURITY_POLICY);
    context.updater = nlohmann::json{
        {"endpoints", nlohmann::json::array({std::string(build_settings::UPDATE_ENDPOINT)})},
        {"pubkey", std::string(build_settings::UPDATE_PUBLIC_KEY)},
        {"requireSignedVersion", true},
        {"windows", {{"installMode", "passive"}}},
    };
    context.assets = assets;
    return context;
}

}  // namespace kestrova::app
