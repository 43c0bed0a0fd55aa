#include "commands/kestrova_downloads.hpp"

#include <fmt/format.h>

#include "platform/system_open.hpp"

#ifndef KESTROVA_WEBSITE_HOST
#error "KESTROVA_WEBSITE_HOST names the host of the application's web site"
#endif

namespace kestrova::commands {

std::string_view website_host() { return KESTROVA_WEBSITE_HOST; }

std::string kestrova_downloads_address() { return fmt::format("https://{}/#download", website_host()); }

Status open_kestrova_downloads(platform::SystemLauncher& launcher) {
    return platform::open_path_with_system(kestrova_downloads_address(), launcher);
}

}  // namespace kestrova::commands
