#pragma once
// Opening a pane of the system settings for the front end: each pane maps to the desktop's
// settings programs found through PATH, in order of preference.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/process_launcher.hpp"

namespace kestrova::platform {

// The program and arguments for a settings pane, the first whose program is on PATH; none
// for an unknown pane, one without a counterpart here ("full-disk-access"), or no program.
std::optional<std::vector<std::string>> platform_settings_command(std::string_view panel, SystemLauncher& launcher);

// The command; answers null (success) or the error text: "unsupported system settings panel",
// "unable to open system settings: {}".
Status open_platform_settings(std::string_view panel, SystemLauncher& launcher = system_launcher());

}  // namespace kestrova::platform
