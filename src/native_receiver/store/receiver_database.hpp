#pragma once
// The receiver store of a backup space, `.kestrova/index.sqlite3`: one base row holding the
// receiver document without its resources, and one row per resource with its JSON and the
// query columns that let listing, filtering, searching and counting run as plain SQL.
//
// open_receiver_database is the only way to get a connection to a store. It creates a missing
// file, refuses a schema newer (or older) than it knows without changing the file, upgrades
// older versions (version 5 added the running totals of resource_totals.hpp, the index of each
// upload's rows and the date order's index that carries the search text; version 6 the rows of
// the base document's uploads and cleanup events, base_parts.hpp; version 7 the trigram index of
// the search text, resource_search.hpp; version 8 the marks along the listing's orders,
// resource_marks.hpp), moves resources, uploads and cleanup events still
// embedded in the base row into rows, and creates the indexes. Every step is safe to repeat, so
// an opening cut short is finished by the next one.
// Opening an up-to-date store runs a few pragmas and no-op schema statements, writes nothing,
// and compares the base row with the one last found to need no migration.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/records/resource.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

inline constexpr std::int64_t receiver_schema_version = 9;
// The version that gave every listing filter an index in each order.
inline constexpr std::int64_t listing_indexes_schema_version = 9;

// The eight derived columns of one resource row, in column order.
struct ResourceQueryFields {
    std::string upload_id;
    std::string device_id;
    std::string device_name;
    std::string resource_kind;  // "photo", "video" or "other"
    std::string captured_sort;
    std::string search_text;    // already lower-case (ASCII)
    bool stored = false;
    bool removed = false;

    bool operator==(const ResourceQueryFields&) const = default;
};

// A configured connection at the current schema version with its tables, triggers and indexes.
Result<sqlite::Connection> open_receiver_database(const std::filesystem::path& path);

// Steps 3 to 15 of opening, on a connection opened with the store's open mode.
Status configure_receiver_database(sqlite::Connection& connection);

// The query columns of a resource given as JSON, with the document's `uploads` object (any
// value; only an object's entries are looked at) and the caller's `removed` decision.
ResourceQueryFields resource_query_fields(const nlohmann::json& resource, const nlohmann::json& uploads,
                                          bool removed);

// The same on the typed records (absent optional texts count as ""); `removed` is false: the
// statements that use it never change a row's `removed` flag.
ResourceQueryFields native_resource_query_fields(const NativeResource& resource, const NativeUpload* upload);

// Blank texts (Unicode white space only) dropped, the rest ASCII-lower-cased whole and
// untrimmed, joined with "\n".
std::string normalized_resource_search_text(const std::array<std::string_view, 11>& texts);

// "photo", "video" or "other".
std::string_view normalized_resource_kind(std::string_view media_type, std::string_view resource_type);

// The value as a SQLite INTEGER, or "receiver resource {field} exceeds SQLite INTEGER range".
Result<std::int64_t> sqlite_integer_from_u64(std::uint64_t value, std::string_view field);

// The string elements of one cleanup event's `resource_ids`, in order; anything else yields
// nothing.
std::vector<std::string> cleanup_resource_ids_from_value(const nlohmann::json& event);

// The ids named as strings by the `resource_ids` of every element of a document's
// `cleanup_events` (the base state or the whole document): the resources whose row is
// `removed`.
std::unordered_set<std::string> cleanup_resource_ids_from_document(const nlohmann::json& document);

// Writes one row per entry of `resources` (an object: resource id -> resource JSON, in key
// order), taking `uploads` and `cleanup_events` from `base`. Runs inside the caller's
// transaction; the first failure ends it and the caller rolls back.
Status upsert_receiver_resource_values(sqlite::Connection& connection, const nlohmann::json& resources,
                                       const nlohmann::json& base);

// Steps of opening; nothing else calls them.
Status migrate_embedded_receiver_resources(sqlite::Connection& connection);
Status backfill_receiver_resource_query_columns(sqlite::Connection& connection);

}  // namespace kestrova::native_receiver
