#pragma once
// An installed program's release layout: release folders side by side in one root, and a
// `current` link in that root naming the release in use. An update unpacks a new release and
// switches the link, so whatever must outlive an update (the login item's command line) names
// the program through the link, never through the release folder it happens to run from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform {

inline constexpr std::string_view CURRENT_RELEASE_LINK = "current";

struct ReleaseLayout {
    std::filesystem::path root;                   // the folder holding `current` and the releases
    std::string current_target;                   // the text of the `current` link
    std::filesystem::path executable_in_release;  // "bin/kestrova-desktop"
};

// The layout around `executable` (an absolute path without links, as /proc/self/exe gives it):
// the first ancestor folder whose parent holds a `current` link resolving to it. No rule about
// where the installation lies.
std::optional<ReleaseLayout> find_release_layout(const std::filesystem::path& executable);

// `executable` as reached through its root's `current` link when it lies in a release layout;
// otherwise `executable` itself.
std::filesystem::path path_through_current_release(const std::filesystem::path& executable);

}  // namespace kestrova::platform
