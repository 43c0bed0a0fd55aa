#pragma once
// The two parts of the base document that grow with the library, its `uploads` (one row per
// upload in upload_state) and its `cleanup_events` (one row per event in cleanup_event_state,
// by position), kept apart from the base row so that a save writes only the uploads and events
// that changed instead of the whole document. The base row keeps an empty object and an empty
// array in their place (or whatever non-object, non-array value the document had, with no
// rows). Readers see the base row with the parts put back: the same document as one row
// holding everything.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

// The base row's text with the stored uploads and cleanup events put back, as compact text.
// Entries still embedded in the row (written there directly) are kept: an embedded upload wins
// over a row of the same id, embedded events follow the rows. Without any part rows the text
// is returned as it is; a text that is no JSON object is returned as it is too, for the
// caller's own error. Error: "unable to read receiver base parts: {}".
Result<std::string> merge_receiver_base_parts(sqlite::Connection& connection, std::string base_text);

// Writes a whole base document: its uploads and cleanup events replace every part row and the
// rest goes into the base row. A payload without parts is stored byte for byte. Inside the
// caller's transaction, if any. Error: "unable to write receiver base state: {}".
Status write_receiver_base_document(sqlite::Connection& connection, std::string_view payload);

// The base row alone (already without its parts), with the current time.
Status write_receiver_base_row(sqlite::Connection& connection, std::string_view payload);

// Part rows for the delta save, inside its transaction. Error: "unable to write receiver base
// parts: {}".
Status upsert_receiver_upload_rows(sqlite::Connection& connection,
                                   std::span<const std::pair<std::string_view, std::string>> uploads);
Status delete_receiver_upload_rows(sqlite::Connection& connection, std::span<const std::string> upload_ids);
Status upsert_receiver_cleanup_event_rows(sqlite::Connection& connection,
                                          std::span<const std::pair<std::int64_t, std::string>> events);
// Every event row at `count` or beyond.
Status truncate_receiver_cleanup_event_rows(sqlite::Connection& connection, std::int64_t count);
Status clear_receiver_base_parts(sqlite::Connection& connection);

// Whether the store holds exactly `uploads` upload rows and `events` event rows (these by their
// last position: they are kept at 0 to n - 1). Error: "unable to inspect receiver base parts: {}".
Result<bool> receiver_base_parts_match(sqlite::Connection& connection, std::int64_t uploads, std::int64_t events);

}  // namespace kestrova::native_receiver
