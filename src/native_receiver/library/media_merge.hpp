#pragma once
// Makes one batch of discovered media part of the receiver: the new resources go into the core
// and its status ledger, and into the store together with the pseudo upload "legacy-import",
// in one immediate transaction. Runs wholly under the core mutex; any failure puts memory back
// as it was, so memory and store stay in step.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/records/resource.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver::library {

inline constexpr std::string_view LEGACY_IMPORT_DEVICE_NAME = "Existing Backup Files";

struct MergedMedia {
    std::uint64_t resources = 0;
    std::uint64_t bytes = 0;  // sum of the added sizes, saturating

    bool operator==(const MergedMedia&) const = default;
};

// The upload every imported resource belongs to, created now.
NativeUpload legacy_import_upload();

// Takes the batch (it is left empty whatever happens). Skips resources without a final path,
// with an id the core holds, or whose final path or storage relative path is already counted
// (a resource accepted earlier in the batch included). Nothing accepted: the store is not
// touched.
Result<MergedMedia> merge_discovered_media_batch(const SharedCore& core, std::vector<NativeResource>& batch);

// The store half of a merge, inside the caller's hold of the core mutex: the base row gets
// "legacy-import" under "uploads" unless it is there, and one row per resource is inserted
// (an existing row of the same id stays as it is). `base_document` stands in for a store
// without a base row. Rolled back on failure; the folder is synced after the commit.
Status write_receiver_import_state(const std::filesystem::path& database_path,
                                   const NativeReceiverPersist& base_document, const NativeUpload& upload,
                                   const std::vector<const NativeResource*>& accepted);

}  // namespace kestrova::native_receiver::library
