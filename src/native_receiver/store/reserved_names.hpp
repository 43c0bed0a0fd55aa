#pragma once
// The names at the top of a backup folder that the receiver and the desktop keep for
// themselves, or clear there as leftovers of older layouts. Archive placement never gives one
// to a media file; and whatever deletes or moves a file under such a name first makes sure
// that no resource record names that file (a photo stored there before the names were kept,
// or one the user put there).

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "native_receiver/records/resource.hpp"
#include "native_receiver/records/resource_records.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::native_receiver {

inline constexpr std::array<std::string_view, 7> reserved_top_level_names{
    metadata_folder_name,
    legacy_top_level_index_name,      // deleted at load
    device_report_file_name,          // moved or deleted at load and by every device index rewrite
    legacy_logs_folder_name,          // its entries move into .kestrova, then it is removed
    legacy_staging_folder_name,       // the same
    legacy_visible_logs_folder_name,  // the desktop moves our log files out and removes it once empty
    thumbnail_cache_folder_name,
};

// ASCII case is ignored: on the FAT and exFAT drives many backups live on, "deviceinfos.md"
// and "DeviceInfos.md" are one entry.
bool is_reserved_top_level_name(std::string_view name);

// Whether a record names `file` as its stored file (`final_path`), however either path is
// spelt: the same entry on the same device. False when nothing is at `file`.
bool records_resource_file(const std::unordered_map<std::string, NativeResource>& resources,
                           const std::filesystem::path& file);
bool records_resource_file(const NativeResourceRecords& resources, const std::filesystem::path& file);

}  // namespace kestrova::native_receiver
