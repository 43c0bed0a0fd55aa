/*
 * Maps a settings pane name to a command line and starts it through the SystemLauncher passed in.
 * open_platform_settings trims the name and asks platform_settings_command, which walks one
 * ordered table and settles on a row by probing for its program. The launcher thus serves twice,
 * first to probe and then to start.
 */
#include "platform/settings_panes.hpp"

#include <array>

#include <fmt/format.h>

#include "common/text.hpp"

namespace kestrova::platform {

namespace {

constexpr std::string_view UNSUPPORTED_PANEL = "unsupported system settings panel";

struct PaneProgram {
    std::string_view panel;
    std::array<std::string_view, 2> command;  // an empty second entry: no argument
};

// In order of preference; the first whose program is on PATH is started.
constexpr PaneProgram PANE_PROGRAMS[] = {
    {"energy", {"gnome-control-center", "power"}},
    {"energy", {"systemsettings", "kcm_powerdevilprofilesconfig"}},
    {"energy", {"systemsettings5", "powerdevilprofilesconfig"}},
    {"energy", {"xfce4-power-manager-settings", ""}},
    {"firewall", {"gnome-control-center", "network"}},
    {"firewall", {"systemsettings", "kcm_firewall"}},
    {"firewall", {"systemsettings5", "kcm_firewall"}},
    {"firewall", {"firewall-config", ""}},
    {"wifi", {"gnome-control-center", "wifi"}},
    {"wifi", {"systemsettings", "kcm_networkmanagement"}},
    {"wifi", {"systemsettings5", "kcm_networkmanagement"}},
    {"wifi", {"nm-connection-editor", ""}},
    {"disk", {"gnome-disks", ""}},
    {"disk", {"partitionmanager", ""}},
    // "full-disk-access" has no counterpart: any program may read the user's files here.
};

}  // namespace

// The name must match exactly, since trimming happens only in open_platform_settings. The order of
// the rows is the preference: for "wifi" with only systemsettings5 and nm-connection-editor
// installed, the result is {"systemsettings5", "kcm_networkmanagement"}.
std::optional<std::vector<std::string>> platform_settings_command(std::string_view panel, SystemLauncher& launcher) {
    for (const auto& pane : PANE_PROGRAMS) {
        if (pane.panel != panel || !launcher.has_program(pane.command[0])) continue;
        std::vector<std::string> argv{std::string(pane.command[0])};
        // An empty entry must not reach argv, where the program would receive it as an empty
        // argument.
        if (!pane.command[1].empty()) argv.emplace_back(pane.command[1]);
        return argv;
    }
    return std::nullopt;
}

Status open_platform_settings(std::string_view panel, SystemLauncher& launcher) {
    auto command = platform_settings_command(trim(panel), launcher);
    if (!command) return fail(std::string(UNSUPPORTED_PANEL));
    // Only the chosen command is tried; if it fails to start, later rows are not attempted.
    if (auto started = launcher.start(*command); !started) {
        return fail(fmt::format("unable to open system settings: {}", started.error()));
    }
    return {};
}

}  // namespace kestrova::platform
