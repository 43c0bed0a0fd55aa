#pragma once
// The pieces of a backup space's log export: which files it takes, the name it proposes, the
// checks a chosen destination must pass, the header, and the file written. The user picks the
// destination in a save panel, so it is outside input: it may name a link, a folder, one of the
// logs being exported or a file inside a backup folder's metadata, and each is refused.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::diagnostics {

inline constexpr std::string_view LOG_EXPORT_PANEL_TITLE = "Export Kestrova Logs";
inline constexpr std::string_view LOG_EXPORT_FILTER_NAME = "Text log";
inline constexpr std::string_view LOG_EXPORT_EXTENSION = "txt";
inline constexpr std::uint64_t LOG_EXPORT_RETENTION_HOURS = 24;

inline constexpr std::string_view LOG_EXPORT_IS_ACTIVE_LOG = "choose a location other than Kestrova's active log file";
inline constexpr std::string_view LOG_EXPORT_NAME_TAKEN =
    "a file with the selected name and .txt already exists; choose another name";
inline constexpr std::string_view LOG_EXPORT_IN_OWNED_FOLDER = "choose a location outside Kestrova's own folders";
inline constexpr std::string_view LOG_EXPORT_IN_METADATA = "choose a location outside Kestrova's metadata folder";

// The export command's answer; the command answers null instead when the panel is cancelled.
struct BackupSpaceLogExportResult {
    std::string space_id;  // not masked
    std::string generated_at;
    std::uint64_t line_count = 0;
    std::uint64_t source_file_count = 0;
    std::string path;  // invalid UTF-8 replaced

    bool operator==(const BackupSpaceLogExportResult&) const = default;
};

constexpr auto json_record(std::type_identity<BackupSpaceLogExportResult>) {
    using T = BackupSpaceLogExportResult;
    using json::field;
    return json::record<T>("BackupSpaceLogExportResult", field("space_id", &T::space_id),
                           field("generated_at", &T::generated_at), field("line_count", &T::line_count),
                           field("source_file_count", &T::source_file_count), field("path", &T::path));
}

// The generation time with ":" and "." as "-", "T" and "Z" as "_", and "_" trimmed from both
// ends: 2025-01-02T03:04:05Z gives 2025-01-02_03-04-05.
std::string log_export_stamp(std::string_view generated_at);
// "Kestrova-complete-logs-{stamp}.txt".
std::string proposed_log_export_file_name(std::string_view generated_at);

// Every regular file (links followed) directly in the space's log folder (the folder text as it
// is, joined with .kestrova/logs) whose extension is exactly "log", in path order; when there is
// none, receiver.log of the trimmed folder text alone, whether or not it exists.
std::vector<std::filesystem::path> backup_space_log_export_paths(std::string_view backup_folder);

// The sources that are regular files now (links followed).
std::uint64_t existing_log_source_count(const std::vector<std::filesystem::path>& sources);

// A chosen path without an extension gets ".txt"; any other keeps its own.
std::filesystem::path with_log_export_extension(std::filesystem::path chosen);

// The destination of a chosen path: with_log_export_extension of it, refused when the panel
// confirmed something the export would not write to. A chosen device, FIFO or socket is refused
// ("selected log export path is not a file") rather than written beside as a new ".txt", and so is
// a name that gained ".txt" and then names something that exists: the user was never asked to
// replace it.
Result<std::filesystem::path> log_export_destination(std::filesystem::path chosen);

// The checks, in order: "selected log export path must be absolute", "selected log export path
// has no file name", "selected log export file cannot be a symbolic link", "selected log export
// path is not a file", "selected log export path has no parent folder", "unable to access
// selected log export folder: {}", "selected log export folder is not a directory", then the
// destination resolved (parent canonical, then the name) must be none of the sources (resolved
// too; one that does not resolve is skipped): "choose a location other than Kestrova's active
// log file", and must not lie inside a ".kestrova" folder: "choose a location outside
// Kestrova's metadata folder".
//
// Then the destination must lie in none of `owned_folders` (each resolved; one that does not
// resolve is skipped): the settings folder, the TLS identity folder and the backup folders,
// whose media an export must never replace: "choose a location outside Kestrova's own folders".
Status validate_log_export_destination(const std::filesystem::path& path,
                                       const std::vector<std::filesystem::path>& sources,
                                       const std::vector<std::filesystem::path>& owned_folders = {});

// The nine header lines and the empty line after them, each ended by a line feed. Line 3
// masks the space id; line 4 names the sources' file names ("receiver.log" for one without a
// UTF-8 name).
std::string log_export_header(std::string_view space_id, const std::vector<std::filesystem::path>& sources,
                              std::string_view generated_at, std::uint64_t source_file_count,
                              std::uint64_t line_count);

// Writes the header and every line (each followed by a line feed) to a new hidden file beside
// the destination, syncs it and renames it over the destination, so the destination is either
// untouched or complete. An existing destination is opened without following links to take
// its permission bits; a new one gets 0666 before the umask. On failure the temporary file is
// removed. Errors: "unable to create logs export: {}", "unable to write logs export header: {}",
// "unable to write logs export line: {}", "selected log export path is not a file".
Status write_log_export(const std::filesystem::path& destination, std::string_view header,
                        const std::vector<std::string>& lines);

// The local path of a "file:" URL with no host or the host "localhost" (any letter case),
// percent escapes decoded; query and fragment are not part of it. The error is the reason.
Result<std::filesystem::path> file_url_to_path(std::string_view url);

}  // namespace kestrova::diagnostics
