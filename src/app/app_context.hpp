#pragma once
// The application context: the record the program carries inside itself and hands to its shell
// at start-up. It fixes what is not decided in code: the product facts, the one window "main",
// the page's content security policy, the updater's configuration and the asset table of the
// built front end. Built once, before the shell exists, and never changed afterwards (the video
// files admitted at run time are the shell's, not part of this record).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/asset_table.hpp"
#include "app/semantic_version.hpp"
#include "common/result.hpp"

namespace kestrova::app {

struct ProductFacts {
    std::string product_name = "Kestrova Desktop";
    std::string version;  // the build identity's
    std::string identifier = "app.kestrova.desktop";
    std::string package_name = "Kestrova Desktop";
    std::string authors = "Kestrova";
    std::string description = "Kestrova desktop app for local iPhone photo backups";
    std::string short_name = "kestrova-pc";
};

// The window the shell creates at start-up, hidden.
struct WindowRecord {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Kestrova Desktop";
    double width = 1440;
    double height = 900;
    double min_width = 860;
    double min_height = 620;
    bool center = true;
    bool visible = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    // The page draws its own title bar with the window buttons, so the system's frame is left
    // out; the page's bar moves and maximizes the window through the bridge.
    bool decorations = false;
};

struct AppContext {
    ProductFacts product;
    app_updates::SemanticVersion package_version;
    WindowRecord window;
    // Without nonces or the video origin: both are added per answer.
    std::string content_security_policy;
    // The updater section as the update commands read it: endpoints, pubkey, …
    nlohmann::json updater;
    // The update service's trust anchors; none: the system's roots.
    std::optional<std::filesystem::path> update_ca_file;
    AssetTable assets;
};

inline constexpr std::string_view BASE_CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; media-src 'self'";

// Builds the record around the generated asset table and this executable's build identity.
// Fails when an embedded value does not parse (the version) or the table has no start page.
Result<AppContext> build_app_context(AssetTable assets);

}  // namespace kestrova::app
