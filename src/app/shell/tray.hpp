#pragma once
// The tray item: an AppIndicator (a StatusNotifierItem with its menu exported over dbusmenu)
// drawing the menu model of app/tray_menu.hpp, its choices dispatched to
// handle_tray_menu_event.
//
// Installing needs GTK initialized; the item then lives on the main loop. It attaches its
// drawing to app.tray_menu_items, so refresh_tray_presentation (from any thread) retitles the
// status line and the tooltip and enables pause or resume; the work is carried to the main
// context.
//
// Where the session bus has no StatusNotifierWatcher (no tray host), the tray is unavailable:
// the item waits for a host that may come later, TrayMenuItems reports
// TrayAvailability::unavailable, one console line says how to get the window back (launch the
// program again), and the application runs on. Without any session bus no item is made at all.
//
// Unlike a status-bar item elsewhere, an AppIndicator has no left-click action: hosts open its
// menu on a click. A middle click shows the main window, as the menu's Open does.

#include <memory>

#include "app/receiver_app_handle.hpp"
#include "common/result.hpp"

namespace kestrova::app::shell {

class SystemTray;

struct SystemTrayDeleter {
    void operator()(SystemTray* tray) const;
};

// Destroying it detaches the drawing and takes the item off the bus.
using InstalledSystemTray = std::unique_ptr<SystemTray, SystemTrayDeleter>;

// Builds the menu and the item and starts presenting the paused flag. `app` is copied; its
// tray_menu_items must be set. Error: "unable to create the tray menu: {}" when the menu or the
// item cannot be made.
Result<InstalledSystemTray> install_system_tray(const ReceiverAppHandle& app);

}  // namespace kestrova::app::shell
