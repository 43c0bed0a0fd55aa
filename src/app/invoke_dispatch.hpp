#pragma once
// How the shell hands an invocation of the page to the command table: the command's exact name,
// its argument object, and a resolver to be called exactly once, from any thread, with the
// result or the failure text. The dispatcher answers false for a name it does not know; the
// shell then rejects the invocation itself.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::app {

using InvokeResult = std::expected<nlohmann::json, std::string>;
using InvokeResolver = std::function<void(InvokeResult)>;
using InvokeDispatcher = std::function<bool(std::string_view command, nlohmann::json args, InvokeResolver resolve)>;

// The shell's rejection of a name no dispatcher knows.
std::string unknown_command_text(std::string_view command);

}  // namespace kestrova::app
