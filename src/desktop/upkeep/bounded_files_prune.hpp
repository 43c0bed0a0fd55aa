#pragma once
// Bounded folders of transient files (diagnostics bundles): files past a maximum age go first,
// then the oldest while the folder holds too many files or too many bytes. One file, the one
// just written, may be protected from both.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace kestrova::desktop {

inline constexpr uint64_t DIAGNOSTICS_EXPORT_MAX_AGE_SECS = 86'400;
inline constexpr uint64_t DIAGNOSTICS_EXPORT_MAX_FILES = 16;
inline constexpr uint64_t DIAGNOSTICS_EXPORT_MAX_BYTES = 33'554'432;

// "kestrova-diagnostics-*.json", byte-wise and case-sensitive.
bool is_kestrova_diagnostics_export(std::string_view file_name);

struct BoundedFilesLimits {
    uint64_t max_age_secs = 0;
    uint64_t max_files = 0;
    uint64_t max_bytes = 0;
};

// One pass over the folder, not recursive. Only regular files (links not followed) whose name is
// valid UTF-8 and passes `accepts` are considered. A file is removed when it is older than the
// maximum age, unless its modification time lies after `now` or its name is the last component
// of `keep` (an empty `keep` protects nothing); then, oldest first, unprotected files are
// removed while more than max_files or max_bytes remain. A folder that cannot be looked up is
// success. Errors, the first ending the pass: "unable to inspect transient storage: {}",
// "unable to inspect transient entry: {}", "unable to inspect transient metadata: {}",
// "unable to prune expired transient file: {}", "unable to enforce transient storage limit: {}".
Status prune_bounded_files_at(const std::filesystem::path& folder, const std::filesystem::path& keep,
                              const std::function<bool(std::string_view)>& accepts,
                              const BoundedFilesLimits& limits, std::chrono::system_clock::time_point now);

// Diagnostics bundles: a day, 16 files, 32 MiB.
Status prune_diagnostics_exports(const std::filesystem::path& folder, const std::filesystem::path& keep);
Status prune_diagnostics_exports_at(const std::filesystem::path& folder, const std::filesystem::path& keep,
                                    std::chrono::system_clock::time_point now);

}  // namespace kestrova::desktop
