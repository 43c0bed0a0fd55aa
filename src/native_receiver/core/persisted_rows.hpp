#pragma once
// What the core believes the resource rows of its store hold, so that a full save rewrites only
// the rows that differ from memory instead of all of them. Each row is remembered by a 64-bit
// fingerprint of everything a full rewrite derives it from (the resource, its upload's device
// id and name) and by its `removed` flag. When the core cannot vouch for the rows (after a
// failed rollback, or when told another writer changed them) the record is unknown and the next
// full save rewrites every row.
//
// A save that is told which resources a change touched (the manifest's) compares only those and
// the ones the status ledger's change journal names (those that left memory among them); the
// rows' count and removed flags are then checked against the store's running totals.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "native_receiver/core/dense_map.hpp"
#include "native_receiver/core/packed_text.hpp"
#include "native_receiver/core/status_ledger.hpp"
#include "native_receiver/records/cleanup_event.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

struct PersistedResourceRow {
    std::uint64_t fingerprint = 0;
    bool removed = false;
    // Written as a full rewrite writes it. A row update writes the payload's keys in another
    // order, so a full save rewrites such a row once to leave the same bytes.
    bool rewritten = true;

    bool operator==(const PersistedResourceRow&) const = default;
};

// Over every field of the resource and the upload's device id and name (none: no upload).
// Equal inputs give equal fingerprints; a changed input gives a different one except with
// probability 2^-64.
std::uint64_t resource_row_fingerprint(const NativeResource& resource, const NativeUpload* upload);

// The same over every field of an upload and of a cleanup event, for the rows of the base
// document's parts.
std::uint64_t upload_row_fingerprint(const NativeUpload& upload);
std::uint64_t cleanup_event_row_fingerprint(const NativeCleanupEvent& event);

struct PersistedResourceRows {
    bool known = false;
    // Every resource in memory that the ledger's change journal does not name is stored as
    // `rows` records it, so a save told what a change touched need not compare the others.
    // Set by a full compare; any failed save or restore clears it.
    bool in_step = false;
    // By resource id, the row's key. Erasing moves another entry into the hole (dense_map.hpp).
    DenseMap<PackedText, PersistedResourceRow, PackedTextHash> rows;
    // The upload and cleanup event rows of the base document, by fingerprint: a save writes
    // those that differ from memory. Unknown, the next save rewrites all of them. A save told
    // what a change touched (the manifest's) compares only the uploads of those resources and
    // those the ledger's journal names as added or taken away, and the events only when their
    // number changed; the caller vouches for the rest.
    bool parts_known = false;
    TextMap<std::uint64_t> uploads;            // by upload id
    std::vector<std::uint64_t> cleanup_events;  // by position

    bool operator==(const PersistedResourceRows&) const = default;

    void forget() {
        known = false;
        in_step = false;
        rows.clear();
        forget_parts();
    }
    void forget_parts() {
        parts_known = false;
        uploads.clear();
        cleanup_events.clear();
    }
    // The rows a full rewrite of these records leaves behind.
    static PersistedResourceRows of(const NativeResourceMap& resources, const NativeUploadMap& uploads,
                                    std::span<const NativeCleanupEvent> cleanup_events);
};

}  // namespace kestrova::native_receiver
