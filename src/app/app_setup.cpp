/*
 * Brings up the window, the updater and the tray in that order, stopping at the first failure,
 * then compares the system's login entry with the settings file. One stored flag decides the
 * direction of that last step: until a preference has been applied the settings drive the system,
 * afterwards the system drives the settings. Its problems are printed and leave the returned
 * status a success.
 */
#include "app/app_setup.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "settings/desktop_settings.hpp"

namespace kestrova::app {

namespace {

void attention(std::string_view problem) {
    std::fputs(fmt::format(fmt::runtime(LAUNCH_AT_LOGIN_ATTENTION_LINE), problem).c_str(), stderr);
}

}  // namespace

void reconcile_launch_at_login(platform::LoginItems& items, const std::filesystem::path& settings_path) {
    auto settings = settings::read_desktop_settings_from_path(settings_path);
    if (!settings) return attention(settings.error());

    if (settings->launch_at_login_configured) {
        const auto enabled = items.is_enabled();
        if (!enabled) return attention(platform::LOGIN_READ_FAILED);
        // Both sides agree, so the settings file is not rewritten at every start.
        if (*enabled == settings->launch_at_login) return;
        // A change made in the system's own login settings is taken over.
        settings->launch_at_login = *enabled;
        if (auto written = settings::write_desktop_settings_to_path(*settings, settings_path); !written) {
            attention(written.error());
        }
        return;
    }

    const auto previous = platform::apply_login_preference(items, settings->launch_at_login);
    if (!previous) return attention(previous.error());
    // With no previous state returned the flag stays false, and the next start takes this path
    // again.
    settings->launch_at_login_configured = previous->has_value();
    if (auto written = settings::write_desktop_settings_to_path(*settings, settings_path); !written) {
        // Unrecorded, the applied preference would look never applied at the next start, so the
        // system's earlier state is put back.
        if (*previous) platform::restore_login_preference(items, **previous);
        attention(written.error());
    }
}

Status run_setup_step(SetupContext& context) {
    // The activation policy of other systems has no counterpart: a GTK application is an
    // ordinary one.
    if (auto window = show_or_create_main_window(context.window, false); !window) return window;
    if (auto updater = context.register_updater(); !updater) return updater;
    if (context.hooks.install_system_tray) {
        if (auto tray = context.hooks.install_system_tray(); !tray) return tray;
    }
    if (context.login_items.may_register()) reconcile_launch_at_login(context.login_items, context.settings_path);
    return {};
}

}  // namespace kestrova::app
