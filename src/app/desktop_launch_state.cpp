/*
 * Reads the launch mode by scanning the whole argument list, so the flag's position does not
 * matter and "--background=1" does not count.
 */
#include "app/desktop_launch_state.hpp"

#include <algorithm>

namespace kestrova::app {

bool has_background_argument(const std::vector<std::string>& arguments) {
    return std::ranges::any_of(arguments, [](const std::string& argument) { return argument == BACKGROUND_ARGUMENT; });
}

DesktopLaunchState::DesktopLaunchState(const std::vector<std::string>& arguments)
    : launched_in_background(has_background_argument(arguments)) {}

}  // namespace kestrova::app
