/*
 * Picks the sentences for close-to-background and sleep prevention from the settings and the
 * background state. The first condition that holds decides, so the order of the tests is the order
 * of importance.
 */
#include "app/background_status_texts.hpp"

#include <fmt/format.h>

namespace kestrova::app {

std::string tray_background_status(bool enabled, bool running, TrayAvailability tray) {
    if (!enabled) return std::string(CLOSE_TO_BACKGROUND_DISABLED);
    if (!running) return std::string(CLOSE_TO_BACKGROUND_NOT_RUNNING);
    if (tray == TrayAvailability::unavailable) return std::string(CLOSE_TO_BACKGROUND_WITHOUT_TRAY);
    return std::string(CLOSE_TO_BACKGROUND_ACTIVE);
}

std::string sleep_prevention_status(bool enabled, bool running, std::uint64_t active_upload_count,
                                    bool sleep_prevention_active, const std::optional<std::string>& error) {
    if (!enabled) return std::string(SLEEP_PREVENTION_DISABLED);
    // An error comes before the upload count: with 2 uploads and an error the text names the
    // error, not the 2 uploads.
    if (error) return fmt::format(fmt::runtime(SLEEP_PREVENTION_NEEDS_ATTENTION), *error);
    if (active_upload_count > 0 && sleep_prevention_active) {
        return fmt::format(fmt::runtime(SLEEP_PREVENTION_PROTECTING), active_upload_count);
    }
    if (active_upload_count > 0) return fmt::format(fmt::runtime(SLEEP_PREVENTION_WAITING), active_upload_count);
    // Reached only with no active upload.
    if (running) return std::string(SLEEP_PREVENTION_IDLE);
    return std::string(SLEEP_PREVENTION_EXPLAINED);
}

}  // namespace kestrova::app
