#pragma once
// One pass of the media import: walks the backup folder, hashes every photo and video file the
// store does not know yet, describes each as a verified resource of the pseudo upload
// "legacy-import" and hands them to the merge in batches of 32. Runs on the media import thread
// without the core mutex; the mutex is taken only to read the volume identity, to publish
// progress and inside each merge, so uploads and library requests go on during a long pass.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/receiver_time.hpp"
#include "common/result.hpp"
#include "native_receiver/core/media_import_state.hpp"
#include "native_receiver/core/receiver_core.hpp"

namespace kestrova::native_receiver::library {

inline constexpr std::size_t MEDIA_DISCOVERY_BATCH_SIZE = 32;
inline constexpr std::size_t MEDIA_DISCOVERY_READ_SIZE = 1024 * 1024;
inline constexpr std::string_view LEGACY_IMPORT_STORAGE_DATE_SOURCE = "existing_backup_file";

// Test seam of a pass; production passes none.
struct MediaDiscoveryHooks {
    // Called before every read of a file being hashed, with the file's full path.
    std::function<void(const std::filesystem::path& file)> before_file_read;
};

// The pass. Success, or the text that ends it (the thread records and logs it). Batches merged
// before a failure stay in the store.
Status discover_existing_backup_media(const SharedCore& core, const std::filesystem::path& backup_root,
                                      const std::filesystem::path& database_path, const std::atomic<bool>& stop,
                                      NativeMediaImportSignal& signal, const MediaDiscoveryHooks& hooks = {});

// The media type a file's extension gives ("application/octet-stream" for any other); only
// "image/" and "video/" types are imported.
std::string_view discovered_media_type(std::string_view filename);

// "legacy-" and 32 hex digits: depends only on where the file lies and how large it is.
std::string legacy_import_resource_id(std::string_view relative_path, std::uint64_t size);
// "legacy-import/" and 32 hex digits, from the same two inputs under another label.
std::string legacy_import_asset_id(std::string_view relative_path, std::uint64_t size);

// The year and month of a file kept as YYYY/MM/name (or deeper) under the backup root.
std::optional<StorageDateParts> year_month_from_relative_path(std::string_view relative_path);

}  // namespace kestrova::native_receiver::library
