#pragma once
// The command that opens the download section of the application's web site, where the phone
// app is offered. The site's host is a build setting (KESTROVA_WEBSITE_HOST).

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/process_launcher.hpp"

namespace kestrova::commands {

// The site's host as the build set it.
std::string_view website_host();

// "https://{host}/#download".
std::string kestrova_downloads_address();

// Opens the address with the desktop's browser. Error: "unable to open path: {}".
Status open_kestrova_downloads(platform::SystemLauncher& launcher);

}  // namespace kestrova::commands
