#pragma once
// What start-up, the run events and shutdown call of the tray and the background transfer
// runtime. Each hook does nothing until those parts are wired in; stopping the receivers stops
// the managed ones (the tray's stop-all takes its place when it lands).

#include <cstdint>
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

    // What an update installation asks of the tray and the background runtime: pausing and
    // resuming the receivers from the tray, and the runtime's last count of active uploads.
    // Until the tray is wired in, an installation cannot pause them and fails.
    std::function<Status()> pause_receivers = [] { return Status(fail("receivers cannot be paused from the tray")); };
    std::function<Status()> resume_receivers = [] { return Status{}; };
    std::function<std::uint64_t()> background_active_upload_count = [] { return std::uint64_t{0}; };
};

}  // namespace kestrova::app
