#pragma once
// What setup, the run events and the exit call of the tray, the background transfer runtime and
// the receivers. The shell fills each with the real step (app/shell/tray.hpp,
// app/background_runtime.hpp, app/tray_receivers.hpp over the application's handle); tests put
// recorders in. A hook left empty is a step with nothing to do.

#include <functional>

#include "common/result.hpp"

namespace kestrova::app {

struct DesktopRuntimeHooks {
    // Setup, after the main window and the updater; an error fails setup.
    std::function<Status()> install_system_tray;
    // On Ready, after the prune thread started.
    std::function<void()> start_background_transfer_runtime;
    // On the exit request and on exit; sets the stop flag and joins. Repeating it does nothing.
    std::function<void()> stop_background_transfer_runtime;
    // On the exit request and on exit, after the runtime: the default receiver and every
    // backup-space receiver. Repeating it does nothing.
    std::function<void()> stop_all_receivers;
};

}  // namespace kestrova::app
