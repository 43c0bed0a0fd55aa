/*
 * Finds the release folder an executable runs from and rebuilds its path through the link beside
 * that folder; with no matching link, the path comes back unchanged.
 */
#include "platform/release_layout.hpp"

#include <system_error>

namespace kestrova::platform {

namespace fs = std::filesystem;

std::optional<ReleaseLayout> find_release_layout(const fs::path& executable) {
    if (!executable.is_absolute()) return std::nullopt;
    std::error_code ec;
    for (fs::path release = executable.parent_path(); release != release.parent_path();
         release = release.parent_path()) {
        const fs::path root = release.parent_path();
        const fs::path link = root / CURRENT_RELEASE_LINK;
        if (!fs::is_symlink(fs::symlink_status(link, ec))) continue;
        // Both sides are resolved because the link's target may be relative. If both fail they are
        // equal empty paths, and only ec tells that apart from a match.
        if (fs::canonical(link, ec) != fs::canonical(release, ec) || ec) continue;
        const fs::path target = fs::read_symlink(link, ec);
        if (ec) continue;
        return ReleaseLayout{root, target.string(), executable.lexically_relative(release)};
    }
    return std::nullopt;
}

fs::path path_through_current_release(const fs::path& executable) {
    const auto layout = find_release_layout(executable);
    if (!layout) return executable;
    return layout->root / CURRENT_RELEASE_LINK / layout->executable_in_release;
}

}  // namespace kestrova::platform
