/*
 * Builds the menu's initial entries and the texts and states for each paused value, and passes
 * presentations to an attached renderer. One mutex guards both the renderer and the last
 * presentation.
 */
#include "app/tray_menu.hpp"

#include <utility>

namespace kestrova::app {

// The states here must agree with tray_presentation(false): pause enabled, resume disabled.
std::vector<TrayMenuEntry> tray_menu_entries() {
    const auto item = [](std::string_view id, std::string_view text, bool enabled) {
        return TrayMenuEntry{.id = std::string(id), .text = std::string(text), .enabled = enabled};
    };
    return {
        item(TRAY_RECEIVER_STATUS_ID, TRAY_RECEIVING_ENABLED, false),  // an information line
        item(TRAY_OPEN_ID, TRAY_OPEN_TEXT, true),
        item(TRAY_PAUSE_ID, TRAY_PAUSE_TEXT, true),
        item(TRAY_RESUME_ID, TRAY_RESUME_TEXT, false),
        TrayMenuEntry{.enabled = false, .separator = true},
        item(TRAY_QUIT_ID, TRAY_QUIT_TEXT, true),
    };
}

TrayPresentation tray_presentation(bool paused) {
    return TrayPresentation{
        .status_text = std::string(paused ? TRAY_RECEIVING_PAUSED : TRAY_RECEIVING_ENABLED),
        .pause_enabled = !paused,
        .resume_enabled = paused,
        .tooltip = std::string(paused ? TRAY_TOOLTIP_PAUSED : TRAY_TOOLTIP_READY),
    };
}

void TrayMenuItems::attach(std::function<void(const TrayPresentation&)> renderer) {
    std::lock_guard lock(mutex_);
    // Attaching draws nothing by itself; what was presented earlier can be read through shown().
    renderer_ = std::move(renderer);
}

void TrayMenuItems::detach() {
    std::lock_guard lock(mutex_);
    renderer_ = nullptr;
}

bool TrayMenuItems::attached() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(renderer_);
}

void TrayMenuItems::present(const TrayPresentation& presentation) {
    std::lock_guard lock(mutex_);
    // Recorded even without a renderer. A renderer must not call back into the locking methods
    // here, since the mutex is not recursive.
    shown_ = presentation;
    // Under the lock, so a detach never returns while a renderer still runs.
    if (renderer_) renderer_(presentation);
}

std::optional<TrayPresentation> TrayMenuItems::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

}  // namespace kestrova::app
