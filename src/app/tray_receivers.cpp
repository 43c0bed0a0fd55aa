#include "app/tray_receivers.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/tray_menu.hpp"

namespace kestrova::app {
namespace {

using desktop::BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED;
using desktop::TRAY_RECEIVER_STATE_LOCK_FAILED;

// Sets the paused flag under the tray mutex; false when the state is missing or poisoned.
bool set_paused(const ReceiverAppHandle& app, bool paused) {
    if (app.tray_runtime == nullptr) return false;
    auto tray = app.tray_runtime->lock();
    if (!tray) return false;
    (*tray)->paused = paused;
    return true;
}

void show_main_window(const ReceiverAppHandle& app) {
    if (app.show_main_window) app.show_main_window();
}

// The receivers of the given spaces that the map holds, stopped; other entries run on.
void stop_space_receivers(const ReceiverAppHandle& app, const std::vector<std::string>& space_ids) {
    if (app.receiver_sessions == nullptr) return;
    auto receivers = app.receiver_sessions->lock();
    if (!receivers) return;
    for (const std::string& space_id : space_ids) {
        auto found = (*receivers)->find(space_id);
        if (found != (*receivers)->end() && found->second) found->second->stop();
    }
}

}  // namespace

Status pause_receivers_from_tray(const ReceiverAppHandle& app) {
    // The flag first, so no start begins while the receivers are being stopped; a start in
    // progress holds the tray mutex and is waited for here.
    if (app.tray_runtime == nullptr) return fail(std::string(TRAY_RECEIVER_STATE_UNAVAILABLE));
    if (!set_paused(app, true)) return fail(std::string(TRAY_RECEIVER_STATE_LOCK_FAILED));

    std::vector<std::string> stopped;
    {
        if (app.receiver_sessions == nullptr) return fail(std::string(BACKUP_SPACE_RECEIVER_STATE_UNAVAILABLE));
        auto receivers = app.receiver_sessions->lock();
        if (!receivers) return fail(std::string(BACKUP_SPACE_RECEIVER_SESSION_LOCK_FAILED));
        for (auto& [space_id, handle] : **receivers) {
            if (!handle) continue;
            // A receiver whose accept loop ended is stopped by the status call and not recorded.
            if (handle->status()) {
                stopped.push_back(space_id);
                handle->stop();
            }
        }
    }
    std::sort(stopped.begin(), stopped.end());

    // Not recorded: a resume does not restart the default receiver.
    desktop::stop_default_receiver(app.default_receiver);

    {
        if (app.tray_runtime == nullptr) return fail(std::string(TRAY_RECEIVER_STATE_UNAVAILABLE));
        auto tray = app.tray_runtime->lock();
        if (!tray) return fail(std::string(TRAY_RECEIVER_STATE_LOCK_FAILED));
        (*tray)->paused = true;
        (*tray)->stopped_space_ids = std::move(stopped);
    }
    refresh_tray_presentation(app);
    print_console_line(app, "receivers paused from system tray");
    return {};
}

Status resume_receivers_from_tray(const ReceiverAppHandle& app) {
    std::vector<std::string> paused_ids;
    {
        if (app.tray_runtime == nullptr) return fail(std::string(TRAY_RECEIVER_STATE_UNAVAILABLE));
        auto tray = app.tray_runtime->lock();
        if (!tray) return fail(std::string(TRAY_RECEIVER_STATE_UNAVAILABLE));
        paused_ids = (*tray)->stopped_space_ids;
    }
    // Cleared first: ensure_backup_space_receiver_at refuses while it is set.
    if (!set_paused(app, false)) return fail(std::string(TRAY_RECEIVER_STATE_LOCK_FAILED));

    std::vector<std::string> resumed;
    std::vector<std::string> failures;
    for (const std::string& space_id : paused_ids) {
        // Every receiver of the list is stopped, so the call starts it through `ensure`; a host
        // given by the application only replaces the lookup `ensure` would make.
        std::optional<std::string> host;
        if (app.lan_host) {
            auto found = app.lan_host();
            if (!found) {
                failures.push_back(fmt::format("{}: {}", space_id, found.error()));
                continue;
            }
            host = std::move(*found);
        }
        Result<native_receiver::NativeReceiverStatus> started =
            (app.receiver_sessions == nullptr || app.receiver_session == nullptr)
                ? Result<native_receiver::NativeReceiverStatus>(
                      fail(std::string(BACKUP_SPACE_RECEIVER_STATE_UNAVAILABLE)))
                : desktop::ensure_backup_space_receiver_at(space_id, *app.receiver_sessions, *app.receiver_session,
                                                           *app.tray_runtime, app.default_receiver, host);
        if (started) {
            resumed.push_back(space_id);
        } else {
            failures.push_back(fmt::format("{}: {}", space_id, started.error()));
        }
    }

    if (!failures.empty()) {
        // All or nothing for this resume only: a receiver another caller started while the flag
        // was clear is theirs and runs on. The list of stopped spaces stays whole.
        stop_space_receivers(app, resumed);
        set_paused(app, true);
        refresh_tray_presentation(app);
        std::string joined;
        for (const std::string& failure : failures) {
            if (!joined.empty()) joined += "; ";
            joined += failure;
        }
        return fail(fmt::format("unable to resume all paused receivers: {}", joined));
    }

    {
        auto tray = app.tray_runtime->lock();
        if (!tray) return fail(std::string(TRAY_RECEIVER_STATE_LOCK_FAILED));
        (*tray)->paused = false;
        (*tray)->stopped_space_ids.clear();
    }
    refresh_tray_presentation(app);
    print_console_line(app, "receivers resumed from system tray");
    return {};
}

void refresh_tray_presentation(const ReceiverAppHandle& app) {
    bool paused = false;
    if (app.tray_runtime != nullptr) {
        if (auto tray = app.tray_runtime->lock()) paused = (*tray)->paused;
    }
    // The tray mutex is released before the menu is touched.
    if (app.tray_menu_items != nullptr && app.tray_menu_items->attached()) {
        app.tray_menu_items->present(tray_presentation(paused));
    }
}

void stop_all_receivers(const ReceiverAppHandle& app) {
    desktop::stop_every_receiver(app.default_receiver, app.receiver_sessions);
}

void handle_tray_menu_event(const ReceiverAppHandle& app, std::string_view item_id) {
    if (item_id == TRAY_OPEN_ID) {
        show_main_window(app);
    } else if (item_id == TRAY_PAUSE_ID) {
        if (auto paused = pause_receivers_from_tray(app); !paused) {
            print_console_line(app, fmt::format("unable to pause receivers from tray: {}", paused.error()));
        }
    } else if (item_id == TRAY_RESUME_ID) {
        if (auto resumed = resume_receivers_from_tray(app); !resumed) {
            print_console_line(app, fmt::format("unable to resume receivers from tray: {}", resumed.error()));
            show_main_window(app);
        }
    } else if (item_id == TRAY_QUIT_ID) {
        if (app.quit) app.quit();
    }
}

}  // namespace kestrova::app
