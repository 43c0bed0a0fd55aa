#pragma once
// The desktop environment check: it makes sure the backup root and the diagnostics, log and
// settings folders exist and the settings file is on disk, then reports them with the
// receiver's answer, the platform guidance and the application's own status sentences.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "diagnostics/environment_check.hpp"

namespace kestrova::desktop {

// What only the application knows (its tray, background runtime and launch at login); the
// command passes its own. Each never fails.
struct EnvironmentCheckServices {
    std::function<diagnostics::BackgroundRuntimeFacts()> background_runtime;
    std::function<std::string()> login_status;
    // The tray sentence for the setting to keep receivers available and the runtime's flag.
    std::function<std::string(bool keep_receiver_available, bool runtime_running)> tray_status;
    // The sleep prevention sentence for the setting to prevent sleep and the runtime's facts.
    std::function<std::string(bool warn_before_sleep, const diagnostics::BackgroundRuntimeFacts&)> sleep_status;
};

// Failures only for local preconditions, before anything is reported: the settings' texts, the
// unavailable-folder text (then no folder is created), "unable to create backup folder: {}",
// "unable to create diagnostics folder: {}", "unable to create logs folder: {}", "unable to
// create settings folder: {}" and the settings writer's. The receiver's answer (4 s at most)
// and everything after it go into the report.
Result<diagnostics::DesktopEnvironmentCheck> desktop_environment_check(std::string_view base_url,
                                                                       const EnvironmentCheckServices& services);

}  // namespace kestrova::desktop
