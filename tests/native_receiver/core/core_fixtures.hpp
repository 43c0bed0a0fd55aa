#pragma once
// Backup folders for the core tests: a document written into a store, a core loaded from the
// folder as the receiver start does, and the store's rows as text for comparisons.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver::testing {

inline NativeUpload upload(std::string id, std::string device_id = "phone-1") {
    NativeUpload u;
    u.upload_id = std::move(id);
    u.device_id = std::move(device_id);
    u.device_name = "Alice's iPhone";
    u.created_at = "2025-01-01T00:00:00Z";
    return u;
}

inline NativeDevice device(std::string id) {
    NativeDevice d;
    d.client_device_id = std::move(id);
    d.client_device_name = "Alice's iPhone";
    d.paired_at = "2025-01-01T00:00:00Z";
    return d;
}

// A document with one paired phone (token "hash-1") and its upload "upload-1".
inline NativeReceiverPersist phone_document() {
    NativeReceiverPersist document;
    document.receiver_id = "receiver-0123456789abcdef0123456789abcdef";
    document.devices.emplace("phone-1", device("phone-1"));
    document.token_hashes.emplace("hash-1", "phone-1");
    document.uploads.emplace("upload-1", upload("upload-1"));
    return document;
}

inline void store_document(const std::filesystem::path& backup_root, const NativeReceiverPersist& document) {
    auto text = write_json(document);
    ASSERT_TRUE(text) << text.error();
    auto written = write_receiver_database_payload(receiver_store_path(backup_root), *text);
    ASSERT_TRUE(written) << written.error();
}

inline Result<NativeReceiverCore> load_core(const std::filesystem::path& backup_root,
                                            std::string_view desktop_name = "Desk",
                                            std::string_view space_name = "Space",
                                            const std::optional<std::string>& space_id = std::nullopt,
                                            std::string_view archive_rule = "yyyy-mm") {
    return NativeReceiverCore::load_with_archive_rule("https://127.0.0.1:7000", backup_root,
                                                      receiver_metadata_folder(backup_root) / "tmp", desktop_name,
                                                      space_name, space_id, archive_rule);
}

// Every column of every resource row, in id order, and the base payload: what a reader of the
// store sees.
inline std::vector<std::string> resource_rows(const std::filesystem::path& backup_root) {
    return query_rows(receiver_store_path(backup_root),
                      "SELECT resource_id, payload, status, received_bytes, size, updated_at, upload_id, device_id, "
                      "resource_kind, captured_sort, search_text, device_name, stored, removed "
                      "FROM resource_state ORDER BY resource_id");
}

// The rows of the base document's uploads and cleanup events.
inline std::vector<std::string> base_part_rows(const std::filesystem::path& backup_root) {
    return query_rows(receiver_store_path(backup_root),
                      "SELECT 'upload', upload_id, payload FROM upload_state UNION ALL "
                      "SELECT 'event', position, payload FROM cleanup_event_state ORDER BY 1, 2");
}

inline std::string base_payload(const std::filesystem::path& backup_root) {
    return query_one(receiver_store_path(backup_root), "SELECT payload FROM receiver_state WHERE id = 1");
}

// The whole document as the store gives it back.
inline std::string stored_document(const std::filesystem::path& backup_root) {
    auto payload = read_receiver_database_payload(receiver_store_path(backup_root));
    EXPECT_TRUE(payload) << payload.error();
    if (!payload || !*payload) return "(no document)";
    return **payload;
}

}  // namespace kestrova::native_receiver::testing
