#pragma once
// The body of the `desktop_settings` command; the command table wires it and runs it on its
// blocking pool.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace kestrova {

// The settings file read now, as the command's JSON result; without a file, the defaults. Unlike
// read_desktop_settings there is no fallback: a read or parse error is the command's failure.
Result<nlohmann::json> desktop_settings();

// The command's answer when its blocking task fails to complete:
// "unable to read desktop settings: {}" with the task's error.
std::string desktop_settings_task_failure(std::string_view task_error);

}  // namespace kestrova
