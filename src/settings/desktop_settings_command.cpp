/*
 * Reads the settings file anew on each call and turns it into JSON, passing a read error on
 * unchanged, and words the failure of a task that did not finish.
 */
#include "settings/desktop_settings_command.hpp"

#include <fmt/format.h>

#include "settings/desktop_settings.hpp"

namespace kestrova {

Result<nlohmann::json> desktop_settings() {
    auto settings = read_desktop_settings_from_path(settings_file_path());
    if (!settings) return fail(std::move(settings.error()));
    return desktop_settings_value(*settings);
}

std::string desktop_settings_task_failure(std::string_view task_error) {
    return fmt::format("unable to read desktop settings: {}", task_error);
}

}  // namespace kestrova
