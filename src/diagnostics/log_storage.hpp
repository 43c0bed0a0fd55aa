#pragma once
// Measuring and emptying the desktop's log folders and its diagnostics folder, for the settings
// view. Walks go down into sub-folders but never follow a symbolic link; nothing is deleted
// here: a log is emptied in place, so every writer (which opens its log for each line in append
// mode) goes on writing at the start of the emptied file.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::diagnostics {

// The answer of the storage summary and the clear command.
struct KestrovaLogStorageSummary {
    std::string path;  // the default log folder, invalid UTF-8 replaced
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;

    bool operator==(const KestrovaLogStorageSummary&) const = default;
};

constexpr auto json_record(std::type_identity<KestrovaLogStorageSummary>) {
    using T = KestrovaLogStorageSummary;
    using json::field;
    return json::record<T>("KestrovaLogStorageSummary", field("path", &T::path), field("bytes", &T::bytes),
                           field("file_count", &T::file_count));
}

// Adds the length of every regular file under the folder (recursively, links neither counted
// nor followed) to `bytes` and one per file to `file_count`, both saturating. A folder that
// cannot be looked up counts nothing. The first failure ends the walk: "unable to inspect
// Kestrova diagnostics: {}", "unable to inspect Kestrova diagnostic entry: {}", "unable to
// inspect Kestrova diagnostic metadata: {}" (the system's text).
Status summarize_directory(const std::filesystem::path& folder, std::uint64_t& bytes, std::uint64_t& file_count);

// Empties every regular file under the folder (recursively; links are left alone), each under
// the lock its log's appends and compactions take, so a compaction running meanwhile cannot put
// the cleared lines back. A folder that cannot be looked up is success; an entry gone since the
// listing is skipped. The first failure ends the walk: "unable to inspect Kestrova logs: {}",
// "unable to inspect Kestrova log entry: {}", "unable to inspect Kestrova log metadata: {}",
// "unable to clear Kestrova log: {}".
Status clear_log_directory(const std::filesystem::path& folder);

// The log whose lock guards a file of a log folder: for a maintenance marker or compaction
// temporary ("receiver.log.last-maintenance", "receiver.log.maintenance.tmp") the log it
// belongs to, else the file itself.
std::filesystem::path owning_log_path(const std::filesystem::path& file);

}  // namespace kestrova::diagnostics
