#pragma once
// Asking the instance that holds the single-instance name on the session bus to quit: the
// application's "quit" action, exported on that name, is activated over the bus, and the caller
// waits for the name to be released. Nothing of the application is started in this process.

#include <chrono>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::app::shell {

// The application action that runs the exit path (the tray's Quit, Ctrl+Q, `--quit`).
inline constexpr std::string_view QUIT_ACTION = "quit";

enum class QuitOutcome { quit, none_running };

// The instance's answer once its name is gone; an error when there is no bus, the call fails or
// the name is still held after `patience`.
Result<QuitOutcome> quit_running_instance(std::string_view application_id,
                                          std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace kestrova::app::shell
