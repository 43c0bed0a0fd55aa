/*
 * Builds the rejection text, with the command's name unchanged between backquotes.
 */
#include "app/invoke_dispatch.hpp"

#include <fmt/format.h>

namespace kestrova::app {

std::string unknown_command_text(std::string_view command) {
    return fmt::format("unknown command `{}`", command);
}

}  // namespace kestrova::app
