#pragma once
// The sentences the desktop environment check shows about close-to-background and sleep
// prevention. The application computes them (the check sits below it) from the settings, the
// background runtime's snapshot and the tray's availability, and hands them over; the front end
// translates them by these exact texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/tray_menu.hpp"

namespace kestrova::app {

inline constexpr std::string_view CLOSE_TO_BACKGROUND_DISABLED =
    "Disabled in Kestrova settings; closing the main window exits receivers.";
inline constexpr std::string_view CLOSE_TO_BACKGROUND_ACTIVE =
    "Close-to-background is active; the background monitor is running and receivers stay available when the window "
    "is hidden.";
inline constexpr std::string_view CLOSE_TO_BACKGROUND_NOT_RUNNING =
    "Close-to-background is enabled, but the background monitor is not running yet.";
// Without a status-notifier host the hidden window has no tray item to come back from.
inline constexpr std::string_view CLOSE_TO_BACKGROUND_WITHOUT_TRAY =
    "Close-to-background is active, but the system tray is unavailable; launch Kestrova Desktop again to show the "
    "hidden window.";
// The one explanation when the window closes while no tray exists: its title, and how to quit
// then, after CLOSE_TO_BACKGROUND_WITHOUT_TRAY.
inline constexpr std::string_view CLOSED_WITHOUT_TRAY_TITLE = "Kestrova Desktop keeps running";
inline constexpr std::string_view QUIT_WITHOUT_TRAY =
    "To quit, press Ctrl+Q in the window, choose Quit Kestrova beside Settings, or run kestrova-desktop --quit.";

inline constexpr std::string_view SLEEP_PREVENTION_DISABLED =
    "Disabled in Kestrova settings; computer sleep is not prevented during uploads.";
// "{}": the snapshot's error.
inline constexpr std::string_view SLEEP_PREVENTION_NEEDS_ATTENTION =
    "Background monitor is running; sleep prevention needs attention: {}";
// "{}": the active upload count.
inline constexpr std::string_view SLEEP_PREVENTION_PROTECTING = "Protecting {} active upload(s) from computer sleep.";
inline constexpr std::string_view SLEEP_PREVENTION_WAITING =
    "{} active upload(s) detected; waiting for the sleep inhibitor.";
inline constexpr std::string_view SLEEP_PREVENTION_IDLE = "Background monitor is running; no active upload right now.";
inline constexpr std::string_view SLEEP_PREVENTION_EXPLAINED =
    "Linux sleep prevention is active during uploads and releases automatically when transfers stop.";

// `enabled`: the setting keep_receiver_available_from_tray; `running`: the background
// snapshot's. A tray that turned out unavailable is named once the monitor runs; an unknown one
// (not installed yet) is not.
std::string tray_background_status(bool enabled, bool running, TrayAvailability tray = TrayAvailability::unknown);

// `enabled`: the setting warn_before_sleep_interrupts; the rest from the background snapshot.
std::string sleep_prevention_status(bool enabled, bool running, std::uint64_t active_upload_count,
                                    bool sleep_prevention_active, const std::optional<std::string>& error);

}  // namespace kestrova::app
