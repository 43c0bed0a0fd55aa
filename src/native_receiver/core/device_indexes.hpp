#pragma once
// The two device index files in a backup space's `.kestrova` folder: `devices.json`, a
// machine-readable list of the devices that send media into it, and `DeviceInfos.md`, the
// same for people who open the backup folder. Both are derived from the receiver's records
// and rebuilt whole on every call; nothing reads them back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/core/status_ledger.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

inline constexpr std::string_view DEVICE_INDEX_FILE_NAME = "devices.json";
inline constexpr std::string_view DEVICE_REPORT_FILE_NAME = "DeviceInfos.md";
inline constexpr std::string_view METADATA_FOLDER_NAME = ".kestrova";

using NativeDeviceMap = std::unordered_map<std::string, NativeDevice>;
using NativeUploadMap = std::unordered_map<std::string, NativeUpload>;

// The receiver's own values that both files show.
struct DeviceIndexContext {
    std::filesystem::path backup_root;
    std::string backup_space_name;
    std::optional<std::string> backup_space_id;
    std::string archive_rule;  // normalized here, so any text will do
};

// The figures of the resources of each upload, by upload id: what the status ledger keeps in
// `upload_totals`, here counted from the records.
using UploadTotals = TextMap<TransferAggregate>;
UploadTotals upload_totals_of(const NativeResourceMap& resources);

// The figures of each device, by device id, counted in one walk over the upload records from
// the figures of each upload: what the status ledger keeps in `device_totals`.
using DeviceTotals = TextMap<DeviceUploadTotals>;
DeviceTotals device_totals_of(const NativeUploadMap& uploads, const UploadTotals& upload_totals);

// One row per device except the desktop's own session ("desktop-ui"), unsorted. The `_from`
// forms take the figures of each device (the core passes its ledger's) instead of counting the
// resources; both give the same rows.
std::vector<nlohmann::json> device_index_rows(const DeviceIndexContext& context,
                                              const NativeDeviceMap& devices,
                                              const NativeUploadMap& uploads,
                                              const NativeResourceMap& resources);
std::vector<nlohmann::json> device_index_rows_from(const DeviceIndexContext& context,
                                                   const NativeDeviceMap& devices,
                                                   const DeviceTotals& device_totals);

// The whole `devices.json` document, rows sorted by current device name (byte order; equal
// names by client device id, so rewrites of unchanged records give the same bytes).
nlohmann::json device_index_document(const DeviceIndexContext& context,
                                     const NativeDeviceMap& devices,
                                     const NativeUploadMap& uploads,
                                     const NativeResourceMap& resources,
                                     std::string_view generated_at);
nlohmann::json device_index_document_from(const DeviceIndexContext& context,
                                          const NativeDeviceMap& devices,
                                          const DeviceTotals& device_totals,
                                          std::string_view generated_at);

// The `DeviceInfos.md` report of a `devices.json` document. Missing or mistyped values show
// as "-", 0 or the fallback labels; it cannot fail.
std::string device_infos_markdown(const DeviceIndexContext& context,
                                  const nlohmann::json& document);

// Rebuilds both files from the records: creates `.kestrova`, replaces `devices.json`, then
// `DeviceInfos.md` (not touched when the first write failed), and removes an older
// `DeviceInfos.md` lying directly in the backup folder unless a resource record names it as
// its stored file (a failure there is ignored).
// Errors: "unable to create Kestrova metadata folder: {}", "unable to serialize device
// index: {}", or the text of the failed atomic write.
Status write_device_indexes(const std::filesystem::path& backup_root,
                            std::string_view backup_space_name,
                            const std::optional<std::string>& backup_space_id,
                            std::string_view archive_rule,
                            const NativeDeviceMap& devices,
                            const NativeUploadMap& uploads,
                            const NativeResourceMap& resources);

// The same with the generation time given, so output can be compared byte for byte.
Status write_device_indexes_at(const DeviceIndexContext& context,
                               const NativeDeviceMap& devices,
                               const NativeUploadMap& uploads,
                               const NativeResourceMap& resources,
                               std::string_view generated_at);
// The same from the figures of each device; `resources` only decides whether the older report
// is a stored file.
Status write_device_indexes_from(const DeviceIndexContext& context,
                                 const NativeDeviceMap& devices,
                                 const DeviceTotals& device_totals,
                                 const NativeResourceMap& resources,
                                 std::string_view generated_at);

// One cell of a Markdown table: backslashes, "|" and the characters that would start markup
// (emphasis, code, links, HTML, entities, strike-through, heading marks) escaped with a
// backslash, line breaks shown as spaces; "-" when nothing but white space remains.
std::string md_cell(std::string_view text);

// Running text outside a table (a heading, a header line): as md_cell, but "|" stays as it is
// and an empty text stays empty.
std::string md_text(std::string_view text);

// "1023 B", "1.5 KB", … "1024.0 TB" (one decimal, binary units).
std::string device_index_size_text(uint64_t bytes);

}  // namespace kestrova::native_receiver
