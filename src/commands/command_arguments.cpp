/*
 * Words the refusals for a command's arguments and turns a parsed JSON value back into text for
 * the strict reader.
 */
#include "commands/command_arguments.hpp"

#include <fmt/format.h>

namespace kestrova::commands {

std::string invalid_arguments_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

namespace detail {

Result<std::string> argument_text(const nlohmann::json& value) {
    try {
        // With its default error handler dump throws on invalid UTF-8; the catch makes that a
        // failed result.
        return value.dump();
    } catch (const nlohmann::json::exception& error) {
        return fail(error.what());
    }
}

}  // namespace detail
}  // namespace kestrova::commands
