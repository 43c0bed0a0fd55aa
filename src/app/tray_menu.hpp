#pragma once
// The tray's menu as data: its items, their texts and enabled states for receiving enabled or
// paused, the icon's tooltip, and TrayMenuItems, the managed state through which the tray's
// drawing (app/shell/tray.hpp) is kept in line with the paused flag. Nothing here touches the
// toolkit; the shell renders what it is given.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::app {

inline constexpr std::string_view TRAY_ICON_ID = "kestrova-status";

inline constexpr std::string_view TRAY_RECEIVER_STATUS_ID = "kestrova-receiver-status";
inline constexpr std::string_view TRAY_OPEN_ID = "kestrova-open";
inline constexpr std::string_view TRAY_PAUSE_ID = "kestrova-pause";
inline constexpr std::string_view TRAY_RESUME_ID = "kestrova-resume";
inline constexpr std::string_view TRAY_QUIT_ID = "kestrova-quit";

inline constexpr std::string_view TRAY_RECEIVING_ENABLED = "Receiving enabled";
inline constexpr std::string_view TRAY_RECEIVING_PAUSED = "Receiving paused";
inline constexpr std::string_view TRAY_OPEN_TEXT = "Open Kestrova";
inline constexpr std::string_view TRAY_PAUSE_TEXT = "Pause Receiving";
inline constexpr std::string_view TRAY_RESUME_TEXT = "Resume Receiving";
inline constexpr std::string_view TRAY_QUIT_TEXT = "Quit Kestrova";

inline constexpr std::string_view TRAY_TOOLTIP_READY = "Kestrova Desktop \u2014 ready for local backups";
inline constexpr std::string_view TRAY_TOOLTIP_PAUSED = "Kestrova Desktop \u2014 receiving paused";

// One line of the menu; a separator has no id and no text.
struct TrayMenuEntry {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;

    bool operator==(const TrayMenuEntry&) const = default;
};

// The menu in its order as installed (receiving enabled); no item has a shortcut.
std::vector<TrayMenuEntry> tray_menu_entries();

// What changes with the paused flag: the status line, the two items and the tooltip.
struct TrayPresentation {
    std::string status_text;
    bool pause_enabled = true;
    bool resume_enabled = false;
    std::string tooltip;

    bool operator==(const TrayPresentation&) const = default;
};

TrayPresentation tray_presentation(bool paused);

// Whether the desktop's session has a status-notifier host to show the tray in. Unknown until
// the tray is installed and the bus has answered; unavailable leaves the window reachable only
// by launching the program again.
enum class TrayAvailability { unknown, available, unavailable };

// The handles of the status line and the pause and resume items, as managed state. The shell
// attaches a renderer when it installs the tray; until then (and after a detach) presenting only
// records what would be shown. The renderer is called with no lock of ours held other than this
// object's own, from whichever thread presents (the update installer pauses from its own task),
// so it must carry the work to the toolkit's thread itself.
class TrayMenuItems {
public:
    void attach(std::function<void(const TrayPresentation&)> renderer);
    void detach();
    bool attached() const;

    // Records the presentation and hands it to the renderer when one is attached.
    void present(const TrayPresentation& presentation);
    // The last presentation given, if any.
    std::optional<TrayPresentation> shown() const;

    void set_availability(TrayAvailability availability) { availability_.store(availability); }
    TrayAvailability availability() const { return availability_.load(); }

private:
    mutable std::mutex mutex_;
    std::function<void(const TrayPresentation&)> renderer_;
    std::optional<TrayPresentation> shown_;
    std::atomic<TrayAvailability> availability_{TrayAvailability::unknown};
};

}  // namespace kestrova::app
