/*
 * Builds the download section's address from the build-time host and hands it to the system opener
 * through the caller's launcher, returning the opener's status unchanged.
 */
#include "commands/kestrova_downloads.hpp"

#include <fmt/format.h>
#include <kestrova_build_settings.hpp>

#include "platform/system_open.hpp"

namespace kestrova::commands {

std::string_view website_host() { return build_settings::WEBSITE_HOST; }

std::string kestrova_downloads_address() { return fmt::format("https://{}/#download", website_host()); }

Status open_kestrova_downloads(platform::SystemLauncher& launcher) {
    return platform::open_path_with_system(kestrova_downloads_address(), launcher);
}

}  // namespace kestrova::commands
