/*
 * Scans the process arguments for the background flag; an empty span, or one without it, gives
 * false.
 */
#include "commands/desktop_launch_state.hpp"

#include <algorithm>

namespace kestrova::commands {

bool launched_in_background(std::span<const std::string> arguments) {
    return std::ranges::any_of(arguments, [](const std::string& argument) {
        return argument == BACKGROUND_LAUNCH_ARGUMENT;
    });
}

}  // namespace kestrova::commands
