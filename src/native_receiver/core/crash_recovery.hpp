#pragma once
// What loading repairs in the resources and the staging folder that an earlier run left behind:
// finishes cut off while verifying or committing, and staging files nothing refers to.
//
// Staging files are matched by their path relative to the staging folder, and a staging path
// recorded under another mount of the same backup drive is moved onto the current staging
// folder, so a drive that comes back at another place keeps its partial uploads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

inline constexpr std::uint64_t ORPHANED_STAGING_FILE_AGE_SECS = 86'400;
inline constexpr std::string_view VERIFICATION_INTERRUPTED_ERROR =
    "verification was interrupted and the temporary file is missing";
inline constexpr std::string_view COMMIT_INTERRUPTED_ERROR =
    "file commit was interrupted and neither a verified final file nor the temporary file is available";

// The rest of `path` below `folder`, compared component by component after lexical
// normalization ("" for the folder itself); nothing when it does not lie there.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// A staging path of another staging folder of this layout (".../.kestrova/tmp/{rest}") moved
// onto `staging_folder`; nothing when it already lies there or has no such part.
std::optional<std::filesystem::path> rebased_staging_path(const std::filesystem::path& temp_path,
                                                          const std::filesystem::path& staging_folder);

// Settles a resource left "verifying" or "committing": back to "uploading" or "pending" from
// its staging file, "verified" from a complete final file inside the backup folder, or
// "failed". `now` stamps a recovered resource. False (and unchanged) for any other status.
bool recover_interrupted_resource(NativeResource& resource, const std::filesystem::path& backup_root,
                                  std::string_view now);

// Relative staging paths (generic form) that resources still refer to.
using ReferencedStagingPaths = std::set<std::string, std::less<>>;

namespace prune_orphaned_transfer_cache_directory {

// Deletes the regular files below the staging folder that no reference names and that were
// last modified more than 86,400 s ago, then the subfolders left empty; the staging folder
// itself stays. Links and special files are left alone. Never fails.
void prune_directory(const std::filesystem::path& staging_folder, const ReferencedStagingPaths& referenced);
void prune_directory_at(const std::filesystem::path& staging_folder, const ReferencedStagingPaths& referenced,
                        std::chrono::system_clock::time_point now);

}  // namespace prune_orphaned_transfer_cache_directory

}  // namespace kestrova::native_receiver
