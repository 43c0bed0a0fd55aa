/*
 * Adds a batch of discovered files to the core and the database. Under the core mutex the merge
 * filters out what is already known, adds the rest to the ledger and the resource map, and then
 * writes the base document and the resource rows in one transaction. If the write reports a
 * failure, the additions in memory are taken back in reverse terms: resources first, then the
 * pseudo upload if this batch introduced it.
 */
#include "native_receiver/library/media_merge.hpp"

#include <string>
#include <utility>

#include "common/durable_file.hpp"
#include "common/receiver_time.hpp"
#include "native_receiver/core/status_ledger.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"

namespace kestrova::native_receiver::library {

namespace {

// The ledger is asked for storage paths with forward slashes, whatever separator the resource
// carries.
std::string slashed(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

// Updates the stored base document in place: its resources are emptied and the import's upload is
// added if absent, while its other fields stay as they were read. The core's own document is used
// only when the database has none yet.
Status write_base_row(sqlite::Connection& connection, const NativeReceiverPersist& base_document,
                      const NativeUpload& upload) {
    nlohmann::json base;
    {
        auto read = read_receiver_database_base(connection);
        if (!read) return failure("unable to read media discovery base state", read.error());
        if (*read) {
            auto parsed = store_json::parse(**read);
            // Fails instead of starting from a fresh document, which would overwrite what is
            // stored.
            if (!parsed) return failure("media discovery base state is damaged", parsed.error());
            base = std::move(*parsed);
        } else {
            auto built = json_value(base_document);
            if (!built) return failure("unable to serialize media discovery state", built.error());
            base = std::move(*built);
        }
    }
    // Checked before indexing by key, as the JSON library throws when the value is not an object.
    if (!base.is_object()) return fail("media discovery state must be an object");
    // Resources live in rows of their own, so the base document carries none.
    base["resources"] = nlohmann::json::object();
    auto uploads = base.find("uploads");
    if (uploads == base.end()) uploads = base.emplace("uploads", nlohmann::json::object()).first;
    if (!uploads->is_object()) return fail("media discovery uploads state must be an object");
    // An upload already in the document is kept, and with it the creation time of the first
    // import.
    if (!uploads->contains(LEGACY_IMPORT_UPLOAD_ID)) {
        (*uploads)[std::string(LEGACY_IMPORT_UPLOAD_ID)] = json_value(upload);
    }

    if (auto written = upsert_receiver_database_base(connection, store_json::dump(base)); !written) {
        return failure("unable to write media discovery base state", written.error());
    }
    return {};
}

// Writes the accepted resources through one prepared statement, with the full JSON as payload and
// the fields used for queries beside it. It relies on the caller's transaction: a failure midway
// returns with earlier rows inserted but not committed.
Status write_resource_rows(sqlite::Connection& connection, const NativeUpload& upload,
                           const std::vector<const NativeResource*>& accepted) {
    // A row that already has the id is left untouched, so an import cannot overwrite it. New rows
    // start with `removed` at 0.
    auto insert = connection.prepare(
        "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at, upload_id, "
        "device_id, resource_kind, captured_sort, search_text, device_name, stored, removed) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0) "
        "ON CONFLICT(resource_id) DO NOTHING");
    if (!insert) return failure("unable to prepare media discovery resource state", insert.error());
    for (const NativeResource* resource : accepted) {
        const std::string payload = write_json(*resource);
        // SQLite integers are signed 64-bit, so a value above 9223372036854775807 has no place in
        // the column; the conversion reports that as an error.
        auto received = sqlite_integer_from_u64(resource->received_bytes, "received_bytes");
        if (!received) return fail(std::move(received.error()));
        auto size = sqlite_integer_from_u64(resource->size, "size");
        if (!size) return fail(std::move(size.error()));
        const ResourceQueryFields fields = native_resource_query_fields(*resource, &upload);
        // Each step runs only if those before it succeeded, so `done` ends up holding the first
        // error.
        Status done = insert->bind_text(1, resource->resource_id);
        if (done) done = insert->bind_text(2, payload);
        if (done) done = insert->bind_text(3, resource->status);
        if (done) done = insert->bind_int64(4, *received);
        if (done) done = insert->bind_int64(5, *size);
        if (done) done = insert->bind_text(6, resource->updated_at);
        if (done) done = insert->bind_text(7, fields.upload_id);
        if (done) done = insert->bind_text(8, fields.device_id);
        if (done) done = insert->bind_text(9, fields.resource_kind);
        if (done) done = insert->bind_text(10, fields.captured_sort);
        if (done) done = insert->bind_text(11, fields.search_text);
        if (done) done = insert->bind_text(12, fields.device_name);
        if (done) done = insert->bind_int64(13, fields.stored ? 1 : 0);
        if (done) done = insert->run();
        // Reset before the result is tested, so the statement is ready for the next row; the error
        // is already kept in `done`.
        insert->reset();
        if (!done) return failure("unable to write media discovery resource state", done.error());
    }
    return {};
}

}  // namespace

// Imported files come from no phone, so one constant serves as both upload id and device id.
NativeUpload legacy_import_upload() {
    NativeUpload upload;
    upload.upload_id = std::string(LEGACY_IMPORT_UPLOAD_ID);
    upload.device_id = std::string(LEGACY_IMPORT_UPLOAD_ID);
    upload.device_name = std::string(LEGACY_IMPORT_DEVICE_NAME);
    upload.created_at = iso8601_now();
    return upload;
}

Status write_receiver_import_state(const std::filesystem::path& database_path,
                                   const NativeReceiverPersist& base_document, const NativeUpload& upload,
                                   const std::vector<const NativeResource*>& accepted) {
    auto connection = open_receiver_database(database_path);
    if (!connection) return fail(std::move(connection.error()));
    // The rows take their device from the document's own legacy-import upload.
    const auto documented = base_document.uploads.find(std::string(LEGACY_IMPORT_UPLOAD_ID));
    const NativeUpload& row_upload = documented != base_document.uploads.end() ? documented->second : upload;
    {
        // An immediate transaction takes SQLite's write lock at the start, so no other writer can
        // change the base document between its reading and its rewriting.
        auto transaction = sqlite::ImmediateTransaction::begin(*connection);
        if (!transaction) return failure("unable to start media discovery transaction", transaction.error());
        if (auto written = write_base_row(*connection, base_document, upload); !written) return written;
        if (auto written = write_resource_rows(*connection, row_upload, accepted); !written) return written;
        if (auto committed = transaction->commit(); !committed) {
            return failure("unable to commit media discovery transaction", committed.error());
        }
    }
    return sync_parent_directory(database_path);
}

// Holds the core mutex from the first check to the end of the database write, so other holders
// never see a half-merged batch. The caller's batch is emptied even on failure and cannot be
// handed in again.
Result<MergedMedia> merge_discovered_media_batch(const SharedCore& core, std::vector<NativeResource>& batch) {
    std::vector<NativeResource> taken = std::move(batch);
    // A moved-from vector has no guaranteed content; clearing it makes the batch reliably empty
    // for the next files.
    batch.clear();
    NativeUpload upload = legacy_import_upload();

    auto held = core->lock();
    if (!held) return fail("receiver lock failed while merging media discovery");
    NativeReceiverCore& state = **held;

    // Remembered so that undoing removes the pseudo upload only if this call added it.
    const bool had_upload = state.uploads.contains(std::string(LEGACY_IMPORT_UPLOAD_ID));
    // A copy from before the change. Adding and undoing pass the same map to the ledger, so both
    // work from equal upload data.
    const NativeUploadMap uploads_before = state.uploads;

    // Points into `taken`, which must stay unchanged until the write and any undoing are finished.
    std::vector<const NativeResource*> accepted;
    accepted.reserve(taken.size());
    MergedMedia merged;
    for (const NativeResource& resource : taken) {
        if (!resource.final_path) continue;
        // The pass tested its files against an older snapshot, so they are tested again here: an
        // upload may have stored the same file meanwhile.
        if (state.resources.contains(resource.resource_id)) continue;
        if (state.status_ledger.counts_final_path(*resource.final_path)) continue;
        if (state.status_ledger.counts_storage_path(slashed(resource.storage_relative_path.value_or("")))) continue;
        // Added inside the loop, so a later entry of the same batch is tested against this one
        // too.
        state.status_ledger.add(resource, uploads_before);
        state.resources.insert(resource);
        accepted.push_back(&resource);
        merged.resources += 1;
        merged.bytes = merged.bytes > UINT64_MAX - resource.size ? UINT64_MAX : merged.bytes + resource.size;
    }
    // With nothing accepted, neither the pseudo upload nor the database is touched.
    if (accepted.empty()) return merged;

    if (!had_upload) {
        state.uploads.emplace(upload.upload_id, upload);
        state.status_ledger.add_upload(upload);
    }
    // Built after the upload was added, so the document contains it, and with an empty resource
    // list, as the rows are written separately.
    const NativeReceiverPersist base_document = state.persisted_state_with_resources({});

    if (auto written = write_receiver_import_state(state.database_path, base_document, upload, accepted); !written) {
        for (const NativeResource* resource : accepted) {
            const std::string id = resource->resource_id;
            // A null replacement takes the resource out of the ledger's figures again.
            state.status_ledger.replace(*resource, nullptr, uploads_before);
            state.resources.erase(id);
        }
        if (!had_upload) {
            // Erased from the map first, so the ledger is given the uploads that remain.
            state.uploads.erase(std::string(LEGACY_IMPORT_UPLOAD_ID));
            state.status_ledger.remove_upload(upload, state.uploads);
        }
        return fail(std::move(written.error()));
    }
    return merged;
}

}  // namespace kestrova::native_receiver::library
