#pragma once
// The user's folders by the XDG base-directory rules, and the user database's home folder that
// stands in for an unusable HOME.

#include <filesystem>
#include <optional>

namespace kestrova::platform {

// The current user's home folder from the user database; none when missing or relative.
std::optional<std::filesystem::path> user_database_home();

// The configuration folder from given values of XDG_CONFIG_HOME and HOME (nullptr: not set):
// XDG_CONFIG_HOME when it is absolute (a relative value is ignored, as the XDG rules say), else
// HOME/.config when HOME is absolute; none otherwise.
std::optional<std::filesystem::path> xdg_config_home_from(const char* xdg_config_home, const char* home);
// The same from the environment; without an absolute HOME the user database's home is used.
std::optional<std::filesystem::path> xdg_config_home();

}  // namespace kestrova::platform
