#pragma once
// Where a verified file goes: the archive folder of the backup space's rule and a name in it
// that overwrites nothing; and the check that a verified resource's stored file is still the
// one that was verified (restore reads it).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/http_error.hpp"
#include "common/receiver_time.hpp"
#include "common/result.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver::uploads {

namespace storage_date_source {
inline constexpr std::string_view captured_year_month = "captured_year_month";
inline constexpr std::string_view captured_at = "captured_at";
inline constexpr std::string_view upload_created_at = "upload_created_at";
inline constexpr std::string_view receiver_now = "receiver_now";
inline constexpr std::string_view unknown = "unknown";
}  // namespace storage_date_source

// The year and month that place the file, with the name of the date that gave them: the
// resource's captured year and month, its capture time, the upload's creation time, `now`, or
// "unknown-year"/"unknown-month".
std::pair<StorageDateParts, std::string_view> choose_storage_date(const NativeResource& resource,
                                                                  const NativeUpload& upload, std::string_view now);

// "yyyy-mm": root/year/month; "yyyy": root/year; "flat": root. Touches no file.
std::filesystem::path archive_directory_for_rule(const std::filesystem::path& backup_root,
                                                 const StorageDateParts& date, std::string_view archive_rule);

// The file name cut to what the file system takes in one name (NAME_MAX bytes), with room
// left for any suffix unique_path adds: the stem is cut at a character boundary and the
// extension kept (one longer than 32 bytes is no extension, and the name is cut as a whole).
// A name that fits already is returned unchanged.
std::string fitted_file_name(std::string_view name);

// The wanted path when nothing is there (links followed), else the first free "stem-N.ext"
// for N up to 9999, else "stem-file-<32 hex>" unchecked and without extension. Directly in
// `backup_root` a name the system keeps there (reserved_top_level_names) counts as taken.
Result<std::filesystem::path> unique_path(const std::filesystem::path& wanted,
                                          const std::filesystem::path& backup_root);

// The same family of names, where anything at a name takes it, a dangling link included: the
// next choice once a rename found the name unique_path gave occupied.
Result<std::filesystem::path> unoccupied_path(const std::filesystem::path& wanted,
                                              const std::filesystem::path& backup_root);

// The canonical path of a verified resource's file inside the backup folder, of its size.
// 403 "restore resource is not verified", 404 "restore resource file is missing",
// 404 "restore resource file is unavailable", 404 "backup space is unavailable",
// 403 "restore resource is outside the backup space", 500 with the metadata error,
// 403 "restore resource size no longer matches the verified backup".
HttpResult<std::filesystem::path> verified_resource_path(const NativeResource& resource,
                                                         const std::filesystem::path& backup_root);

}  // namespace kestrova::native_receiver::uploads
