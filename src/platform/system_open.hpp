#pragma once
// Opening files, folders and web addresses with the desktop's own programs. On Linux "open" is
// xdg-open with one argument; "reveal" asks the file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems, through gdbus) to select the file, and opens the
// file's folder when no file manager answers.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/process_launcher.hpp"

namespace kestrova::platform {

inline constexpr std::string_view PARENT_FOLDER_UNAVAILABLE = "file parent folder is unavailable";

// "file://" and the absolute path with every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

// xdg-open with the one argument. Error: "unable to open path: {}".
Status open_path_with_system(std::string_view path_or_address, SystemLauncher& launcher = system_launcher());

// Selects the file in the file manager; without one on the session bus, opens its folder.
// Errors: "file parent folder is unavailable", "unable to reveal file: {}".
Status reveal_in_file_manager(const std::filesystem::path& file, SystemLauncher& launcher = system_launcher());

}  // namespace kestrova::platform
