#pragma once
// The application's managed state: the values every handler and command reaches, created once
// at start-up in this order. The background transfer runtime (the fifth) belongs to the
// background task and is reached through DesktopRuntimeHooks until it has its own value here.

#include <string>
#include <vector>

#include "app/app_updates.hpp"
#include "app/desktop_launch_state.hpp"
#include "app/window_placement.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/receivers/receiver_session.hpp"

namespace kestrova::app {

struct ManagedState {
    app_updates::PendingAppUpdate pending;                     // 1
    desktop::ReceiverSession session;                          // 2
    desktop::DefaultReceiver receiver;                         // 3: the default receiver
    desktop::BackupSpaceReceiverSessions receiver_sessions;    // 4
    /* 5: BackgroundTransferRuntime, see DesktopRuntimeHooks */
    desktop::TrayReceiverRuntime tray_runtime;                 // 6
    DesktopLaunchState launch;                                 // 7
    WindowPlacement placement;                                 // 8

    // The launch record from the process's arguments, the program path included.
    explicit ManagedState(const std::vector<std::string>& arguments) : launch(arguments) {}
};

// Stops the default receiver and every backup-space receiver; a poisoned lock skips its part.
// Stopping twice does nothing more.
void stop_managed_receivers(ManagedState& state);

}  // namespace kestrova::app
