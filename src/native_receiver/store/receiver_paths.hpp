#pragma once
// Where a backup space keeps its receiver metadata, and where older versions kept it.

#include <filesystem>
#include <string_view>

namespace kestrova::native_receiver {

inline constexpr std::string_view metadata_folder_name = ".kestrova";
inline constexpr std::string_view receiver_store_file_name = "index.sqlite3";
// Legacy receiver indexes, in the order they are looked for.
inline constexpr std::string_view legacy_metadata_index_name = "receiver-index.json";  // in .kestrova
inline constexpr std::string_view legacy_top_level_index_name = "kestrova_native_index.json";
inline constexpr std::string_view device_report_file_name = "DeviceInfos.md";
inline constexpr std::string_view legacy_logs_folder_name = ".kestrova_logs";
inline constexpr std::string_view legacy_staging_folder_name = ".kestrova_tmp";
// A visible log folder of older versions; the desktop moves our log files out of it.
inline constexpr std::string_view legacy_visible_logs_folder_name = "logs";
// The desktop's thumbnail cache of the backup space.
inline constexpr std::string_view thumbnail_cache_folder_name = ".kestrova-cache";

inline std::filesystem::path receiver_metadata_folder(const std::filesystem::path& backup_root) {
    return backup_root / metadata_folder_name;
}

inline std::filesystem::path receiver_store_path(const std::filesystem::path& backup_root) {
    return receiver_metadata_folder(backup_root) / receiver_store_file_name;
}

}  // namespace kestrova::native_receiver
