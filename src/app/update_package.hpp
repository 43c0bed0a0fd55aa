#pragma once
// The update package: a gzip-compressed tar of the application's release folder, its entries
// named relative to that folder ("bin/kestrova-desktop", "share/…"; a leading "./" is read as
// nothing). Only folders, regular files and symbolic links whose target is relative and stays
// inside the folder may appear. Unpacking refuses, before it writes the entry, an absolute
// name, a ".." component, a hard link, a device, a pipe or a socket, an entry given twice, and
// any write through a link; after the last entry every link is resolved once more on disk, so
// links that only escape through one another are refused too. Permission bits are kept up to
// 0755 (no set-id bits); owners and times are not restored.
//
// Unpacking is for packages whose signature has been checked: it bounds what a package may do
// to the disk, not what the software inside it does.

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

namespace kestrova::app_updates {

// Packs every entry under `folder` (links not followed), in name order, into `package`.
// Error: "unable to write the update package: {}".
Status write_update_package(const std::filesystem::path& folder, const std::filesystem::path& package);

// What one package may put on the disk: its entries, and the sum of its files' sizes as the
// archive declares them (a sparse file counts with its full apparent size). The defaults are
// far above any release and stop a package that would fill the disk.
struct UnpackLimits {
    std::uint64_t max_entries = 100'000;
    std::uint64_t max_bytes = std::uint64_t{4} << 30;
};

// Unpacks the package read from `package_fd` (from its first byte) into the existing, empty
// folder `folder`. Error: "unable to unpack the update package: {}" (naming the entry when one
// is at fault). On failure the folder holds what was unpacked so far; the caller removes it.
// A package over `limits` fails with "…: the package exceeds {} entries" or "…: the package
// unpacks to more than {} bytes".
Status unpack_update_package(int package_fd, const std::filesystem::path& folder, const UnpackLimits& limits = {});

}  // namespace kestrova::app_updates
