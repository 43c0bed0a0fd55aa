#pragma once
// The receiver document in the store: a whole document written in one transaction (base row
// replaced, every resource row deleted and inserted again), read back in one snapshot, the
// base row alone, and the delta write that rewrites only the rows of given resources.
//
// The store's other writes of these two tables live here too: the directory grant of one device
// in the base row, and the deletions and the row count of the core's delta save.
//
// A store is empty (no rows), holds a document (a base row and any resource rows), or is
// inconsistent (resource rows without a base row), which every reader refuses. The document
// crosses these calls as compact JSON text; its typed checks are the callers'.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/records/directory_grant.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/records/resource.hpp"
#include "native_receiver/records/resource_records.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

struct SplitReceiverPayload {
    nlohmann::json base;       // the document with an empty `resources` object
    nlohmann::json resources;  // resource id -> resource JSON; empty when there were none
};

// Row 1's payload with its uploads and cleanup events put back; nothing for an empty store.
// Runs on the caller's connection (and inside the caller's transaction, if any).
Result<std::optional<std::string>> read_receiver_database_base(sqlite::Connection& connection);

// The combined document (base with every row under `resources`, keys ascending) as compact
// text, or nothing for an empty store. Opens the store, so a missing file is created empty.
Result<std::optional<std::string>> read_receiver_database_payload(const std::filesystem::path& store_path);

Result<SplitReceiverPayload> split_receiver_database_payload(std::string_view document);

// Replaces the stored document. An invalid document is refused before the store is opened;
// every failure before the commit keeps the stored document. A failing folder sync after the
// commit is reported although the new document is stored.
Status write_receiver_database_payload(const std::filesystem::path& store_path, std::string_view document);

// Base row and all resource rows, inside the caller's transaction.
Status replace_receiver_database_payload(sqlite::Connection& connection, const nlohmann::json& base,
                                         const nlohmann::json& resources);

// Split and replace in one pass over the text, with their errors: each resource is parsed and
// written on its own, so a large document is never held as one value. Inside the caller's
// transaction; the document is checked whole before anything is written.
Status replace_receiver_database_text(sqlite::Connection& connection, std::string_view document);

// Upserts the rows of the given resources (in the given order) in one transaction; no other
// row and never the base row is touched, and an existing row keeps its `removed` flag.
Status write_receiver_resource_states(const std::filesystem::path& store_path,
                                      std::span<const NativeResource* const> resources,
                                      const std::unordered_map<std::string, NativeUpload>& uploads);
// The same on an open connection (outside any transaction).
Status write_receiver_resource_states(sqlite::Connection& connection,
                                      std::span<const NativeResource* const> resources,
                                      const std::unordered_map<std::string, NativeUpload>& uploads);

// The whole base document (row 1 with the current time, its uploads and cleanup events as the
// rows of base_parts.hpp), committed by itself outside a transaction.
Status upsert_receiver_database_base(sqlite::Connection& connection, std::string_view payload);

// Sets (or with none removes) "directory_grant" in the stored base row's record of the device,
// in one immediate transaction; the resource rows and every other key stay as they are. The
// device must be an object under "devices" of the stored document: "Paired iPhone is not in the
// receiver index" otherwise. Other errors name the step (opening, the transaction, a damaged or
// missing base row, the grant's JSON form, the write, the commit) with its cause.
Status write_receiver_directory_grant(const std::filesystem::path& store_path, std::string_view client_device_id,
                                      const std::optional<DirectoryGrant>& grant);

// Deletes the rows of the given resource ids, inside the caller's transaction. Error: "unable to
// merge receiver resource deltas: {}".
Status delete_receiver_resource_rows(sqlite::Connection& connection, std::span<const std::string* const> resource_ids);

// Whether the store holds exactly `rows` resource rows of which `removed` are marked removed,
// by its running totals. Error: "unable to inspect receiver index resources: {}".
Result<bool> receiver_resource_rows_match(sqlite::Connection& connection, std::int64_t rows, std::int64_t removed);

// Every resource row parsed as a NativeResource into `resources` (replacing entries of the same
// id); one damaged row fails the whole read, with the error of the first in id order. For
// loading, inside its transaction.
Status read_receiver_resource_rows(sqlite::Connection& connection,
                                   std::unordered_map<std::string, NativeResource>& resources);
Status read_receiver_resource_rows(sqlite::Connection& connection, NativeResourceRecords& resources);

// The number of resource rows by the running totals; none when they cannot be read.
std::optional<std::size_t> receiver_resource_row_count(sqlite::Connection& connection);

}  // namespace kestrova::native_receiver
