#pragma once
// What start-up, the run events and shutdown call of the tray and the background transfer
// runtime. Each hook does nothing until those parts are wired in; stopping the receivers stops
// the managed ones (the tray's stop-all takes its place when it lands).

#include <functional>

#include "common/result.hpp"

namespace kestrova::app {

struct DesktopRuntimeHooks {
    // Setup step 4; an error fails setup.
    std::function<Status()> install_system_tray = [] { return Status{}; };
    // On Ready, after the prune thread started.
    std::function<void()> start_background_transfer_runtime = [] {};
    // On exit; sets the stop flag and joins. Repeating it does nothing.
    std::function<void()> stop_background_transfer_runtime = [] {};
    // On exit: the default receiver and every backup-space receiver.
    std::function<void()> stop_all_receivers = [] {};
};

}  // namespace kestrova::app
