#pragma once
// Launch at login on Linux: an XDG autostart entry "kestrova-desktop.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, by default ~/.config/autostart) whose command
// starts the program with "--background". Desktop sessions start every entry there that is not
// hidden and not switched off, so the file itself is the launch-at-login state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::platform {

inline constexpr std::string_view AUTOSTART_ENTRY_FILE_NAME = "kestrova-desktop.desktop";
inline constexpr std::string_view AUTOSTART_APPLICATION_NAME = "Kestrova Desktop";
inline constexpr std::string_view BACKGROUND_LAUNCH_ARGUMENT = "--background";

// The entry's path from given values of XDG_CONFIG_HOME and HOME (nullptr: not set): under
// XDG_CONFIG_HOME when it is absolute (a relative value is ignored, as the XDG rules say), else
// under HOME/.config when HOME is absolute; none otherwise.
std::optional<std::filesystem::path> autostart_entry_path_from(const char* xdg_config_home, const char* home);
// The same from the environment; without an absolute HOME the user database's home is used.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry that starts `executable` (absolute, valid UTF-8, no control characters) with the one
// argument "--background"; the path is quoted and escaped by the desktop-entry rules.
// Error: "cannot write launcher for executable path: {}" with the reason.
Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

// Whether the entry launches the program at login: a missing file is false; so is a file
// without a [Desktop Entry] group, or one marked Hidden=true or X-GNOME-Autostart-enabled=false
// (how the desktops' own startup settings switch an entry off). Errors: the file cannot be read.
Result<bool> autostart_entry_enabled(const std::filesystem::path& entry);

// Writes the entry whole (temporary file and rename), creating the autostart folder.
Status write_autostart_entry(const std::filesystem::path& entry, const std::filesystem::path& executable);
// Removes the entry; a missing one is success.
Status remove_autostart_entry(const std::filesystem::path& entry);

}  // namespace kestrova::platform
