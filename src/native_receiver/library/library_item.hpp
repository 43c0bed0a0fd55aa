#pragma once
// One stored resource as the library listing shows it: the record without its transfer
// bookkeeping, plus who sent it, whether the phone still keeps it, when its upload began and
// how the backup space arranges its files.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver::library {

inline constexpr std::string_view LIBRARY_STORAGE_LAYOUT = "backup_space_root_by_media_date";

// The item object (30 members; absent optional values are null). `removed` is the row's flag,
// `row_device_id` and `row_device_name` its columns (empty when unknown); `desktop` says the
// request came from the desktop session. Reads the core's uploads and archive rule only.
nlohmann::json library_resource_payload(const NativeReceiverCore& core, const NativeResource& resource, bool removed,
                                        std::string_view row_device_id, std::string_view row_device_name,
                                        bool desktop);

// The same from what it reads of the core, taken beforehand: the resource's upload (none when
// the core holds no such upload) and storage_path_pattern().
nlohmann::json library_item_payload(const NativeResource& resource, const NativeUpload* upload,
                                    std::string_view storage_path_pattern, bool removed,
                                    std::string_view row_device_id, std::string_view row_device_name, bool desktop);

// The same item written straight as text: at any nesting of a pretty writer, the bytes the
// pretty dump of library_item_payload's value shows there, without building that value.
void write_library_item(json::Writer& writer, const NativeResource& resource, const NativeUpload* upload,
                        std::string_view storage_path_pattern, bool removed, std::string_view row_device_id,
                        std::string_view row_device_name, bool desktop);

}  // namespace kestrova::native_receiver::library
