#pragma once
// Pausing and resuming the receivers from the tray, stopping every receiver at exit, and the
// dispatch of a tray menu choice.
//
// Pausing stops every receiver of the process and remembers which backup-space receivers ran;
// while paused no backup-space receiver starts (ensure_backup_space_receiver_at refuses, the
// background runtime skips its receiver work). Resuming restarts exactly the remembered ones,
// all or nothing. The paused state is not stored: a new process starts with receiving enabled.
//
// Locks: the tray state, the space receivers' map and the default receiver are taken one after
// another, each released before the next; nothing is held while a receiver starts through
// ensure_backup_space_receiver_at, which takes them itself. Stopping a receiver joins its
// threads with the map held.
//
// For the update installer (app_updates.hpp's AppUpdateApplication):
//   pause_receivers  = [app] { return pause_receivers_from_tray(app); }
//   resume_receivers = [app] { return resume_receivers_from_tray(app); }
//   tray_runtime     = app.tray_runtime

#include <string_view>

#include "app/receiver_app_handle.hpp"
#include "common/result.hpp"

namespace kestrova::app {

inline constexpr std::string_view TRAY_RECEIVER_STATE_UNAVAILABLE = "tray receiver state is unavailable";
inline constexpr std::string_view BACKUP_SPACE_RECEIVER_STATE_UNAVAILABLE = "backup space receiver state is unavailable";

// Errors: "tray receiver state lock failed", "backup space receiver state is unavailable",
// "backup space receiver session lock failed", "tray receiver state is unavailable". A failure
// while stopping leaves receiving paused with the previous list; receivers not yet reached run on.
Status pause_receivers_from_tray(const ReceiverAppHandle& app);

// Errors: "tray receiver state is unavailable", "tray receiver state lock failed", "unable to
// resume all paused receivers: {}" ("{id}: {error}" per space that failed, joined by "; "). On
// that last one receiving is paused again with the same list and no space receiver runs.
Status resume_receivers_from_tray(const ReceiverAppHandle& app);

// Brings the menu's status line, its pause and resume items and the tooltip in line with the
// paused flag (missing or poisoned state reads as not paused).
void refresh_tray_presentation(const ReceiverAppHandle& app);

// The default receiver, then every backup-space receiver; entries stay in the map, stopped. The
// tray state is not touched. Doing it twice does nothing the second time.
void stop_all_receivers(const ReceiverAppHandle& app);

// A menu choice by item id: open, pause, resume (showing the window when it fails) or quit;
// other ids do nothing. Errors are printed, never returned: the tray stays usable.
void handle_tray_menu_event(const ReceiverAppHandle& app, std::string_view item_id);

}  // namespace kestrova::app
