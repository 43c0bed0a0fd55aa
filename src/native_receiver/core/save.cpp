// Saving the core: the full save, row updates, the directory grant, and the snapshot and
// rollback of changes that touch several records.

#include <cerrno>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/durable_file.hpp"
#include "common/io_error.hpp"
#include "common/json_record.hpp"
#include "common/utf8.hpp"
#include "common/text.hpp"
#include "native_receiver/folders/managed_directories.hpp"
#include "native_receiver/core/device_indexes.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/store/base_parts.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/resource_state_writer.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {
namespace fs = std::filesystem;
namespace {

std::unexpected<std::string> unserializable(const std::string& cause) {
    return failure("unable to serialize receiver index", cause);
}

const NativeUpload* upload_of(const NativeUploadMap& uploads, const NativeResource& resource) {
    const auto found = uploads.find(resource.upload_id);
    return found == uploads.end() ? nullptr : &found->second;
}

TextSet cleanup_resource_ids(std::span<const NativeCleanupEvent> events) {
    TextSet ids;
    for (const auto& event : events) ids.insert(event.resource_ids.begin(), event.resource_ids.end());
    return ids;
}

// Removes the file, a missing one being no error.
Status remove_if_present(const fs::path& path) {
    if (auto removed = sys::unlink(path); !removed && removed.error().os_code != ENOENT) {
        return fail(fmt::format("unable to remove {}: {}", display_path(path), removed.error().text()));
    }
    return {};
}

// The upload and cleanup event rows a save writes: those that differ from what the store is
// known to hold, or all of them when that is not known.
struct BasePartsDelta {
    bool rewrite_all = false;
    std::vector<std::pair<std::string_view, std::string>> uploads;  // id, payload
    std::vector<std::pair<std::string_view, std::uint64_t>> upload_fingerprints;
    std::vector<std::string> uploads_gone;
    std::vector<std::pair<std::int64_t, std::string>> events;  // position, payload
    std::vector<std::pair<std::size_t, std::uint64_t>> event_fingerprints;
    std::int64_t event_count = 0;
};

// Told what a change touched (`touched`: the ids of the resources it changed), only the uploads
// of those resources and the ones the journal names as added or taken away since the last save
// (`journal`) are compared, and the events only when their number changed; without it, every
// upload and event.
BasePartsDelta base_parts_delta(const NativeUploadMap& uploads, std::span<const NativeCleanupEvent> events,
                                const NativeResourceMap& resources, const PersistedResourceRows& persisted,
                                const std::span<const std::string>* touched, const TextSet& journal) {
    BasePartsDelta delta;
    delta.rewrite_all = !persisted.parts_known;
    delta.event_count = static_cast<std::int64_t>(events.size());
    const auto compare = [&](const std::string& id, const NativeUpload& upload) {
        const std::uint64_t fingerprint = upload_row_fingerprint(upload);
        if (!delta.rewrite_all) {
            const auto known = persisted.uploads.find(id);
            if (known != persisted.uploads.end() && known->second == fingerprint) return;
        }
        delta.uploads.emplace_back(id, json::write_ascending(upload));
        delta.upload_fingerprints.emplace_back(id, fingerprint);
    };
    if (touched != nullptr && !delta.rewrite_all) {
        TextSet named(journal.begin(), journal.end());
        for (const std::string& id : *touched) {
            if (const auto resource = resources.find(id)) named.insert(resource->upload_id);
        }
        for (const std::string& id : named) {
            if (const auto upload = uploads.find(id); upload != uploads.end()) {
                compare(upload->first, upload->second);
            } else if (const auto known = persisted.uploads.find(id); known != persisted.uploads.end()) {
                delta.uploads_gone.push_back(known->first);
            }
        }
    } else {
        std::size_t known_uploads = 0;
        for (const auto& [id, upload] : uploads) {
            if (persisted.uploads.contains(id)) ++known_uploads;
            compare(id, upload);
        }
        // Every stored upload still held is one of those found above: none has gone.
        if (!delta.rewrite_all && known_uploads != persisted.uploads.size()) {
            for (const auto& [id, fingerprint] : persisted.uploads) {
                if (!uploads.contains(id)) delta.uploads_gone.push_back(id);
            }
        }
    }
    const bool compare_events =
        delta.rewrite_all || touched == nullptr || persisted.cleanup_events.size() != events.size();
    if (compare_events) {
        for (std::size_t i = 0; i < events.size(); ++i) {
            const std::uint64_t fingerprint = cleanup_event_row_fingerprint(events[i]);
            if (!delta.rewrite_all && i < persisted.cleanup_events.size() && persisted.cleanup_events[i] == fingerprint) {
                continue;
            }
            delta.events.emplace_back(static_cast<std::int64_t>(i), json::write_ascending(events[i]));
            delta.event_fingerprints.emplace_back(i, fingerprint);
        }
    }
    return delta;
}

Status write_base_parts(sqlite::Connection& connection, const BasePartsDelta& delta) {
    if (delta.rewrite_all) {
        if (auto cleared = clear_receiver_base_parts(connection); !cleared) return cleared;
    }
    if (auto gone = delete_receiver_upload_rows(connection, delta.uploads_gone); !gone) return gone;
    if (auto written = upsert_receiver_upload_rows(connection, delta.uploads); !written) return written;
    if (auto written = upsert_receiver_cleanup_event_rows(connection, delta.events); !written) return written;
    return truncate_receiver_cleanup_event_rows(connection, delta.event_count);
}

}  // namespace

bool is_desktop_device_id(std::string_view client_device_id) {
    return eq_ignore_ascii_case(client_device_id, DESKTOP_DEVICE_ID);
}

NativeReceiverPersist NativeReceiverCore::persisted_state_with_resources(
    std::unordered_map<std::string, NativeResource> resource_map) const {
    NativeReceiverPersist document = persisted_identity();
    document.devices = devices;
    document.uploads = uploads;
    document.resources = std::move(resource_map);
    document.cleanup_events = cleanup_events;
    return document;
}

NativeReceiverPersist NativeReceiverCore::persisted_base_state() const { return persisted_state_with_resources({}); }

NativeReceiverPersist NativeReceiverCore::persisted_identity() const {
    NativeReceiverPersist document;
    document.receiver_id = receiver_id;
    // The desktop session's token lives in memory only.
    for (const auto& [hash, device_id] : token_hashes) {
        if (!is_desktop_device_id(device_id)) document.token_hashes.emplace(hash, device_id);
    }
    return document;
}

// The persisted document written by `write`, its records swapped in from the core rather than
// copied and swapped back after; nothing between the swaps can throw but an allocation failure,
// which ends the process anyway. The resources are the one exception: they are copied out as
// full records, which only a rewrite of the whole document needs.
template <class Write>
auto NativeReceiverCore::write_persisted(bool with_resources, Write&& write) {
    NativeReceiverPersist document = persisted_identity();
    const auto swap = [&] {
        document.devices.swap(devices);
        document.uploads.swap(uploads);
        document.cleanup_events.swap(cleanup_events);
    };
    if (with_resources) document.resources = resources.to_map();
    swap();
    auto text = write(std::as_const(document));
    swap();
    return text;
}

Status NativeReceiverCore::save() { return save_store(nullptr); }

Status NativeReceiverCore::save_changes(std::span<const std::string> resource_ids) { return save_store(&resource_ids); }

Status NativeReceiverCore::save_store(const std::span<const std::string>* changed) {
    if (!backup_volume::is_backup_folder_available(backup_root, backup_volume_uuid)) {
        return fail(std::string(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE));
    }
    // The base is serialized in both cases: it is where a document can fail to serialize (a
    // grant root that is not UTF-8), and a failure must stop the save before the store. It is
    // written as the base row holds it, keys ascending, as a generic JSON value gives them,
    // its uploads and cleanup events left to their own rows.
    NativeReceiverPersist base = persisted_identity();
    base.devices.swap(devices);
    auto base_text = json::write_ascending(std::as_const(base));
    base.devices.swap(devices);
    if (!base_text) return unserializable(base_text.error());

    bool stored_delta = false;
    if (persisted_rows.known) {
        // Told what changed, and sure of the rest: only those rows are compared.
        auto delta = write_store_delta(*base_text, persisted_rows.in_step ? changed : nullptr);
        if (!delta) {
            // Memory may now hold what the store does not: the next save compares every row.
            persisted_rows.in_step = false;
            return fail(std::move(delta.error()));
        }
        stored_delta = *delta;
    }
    if (!stored_delta) {
        // Rows the core cannot vouch for: the whole document, every row rewritten.
        auto text = write_persisted(true, [](const NativeReceiverPersist& document) { return write_json(document); });
        if (!text) return unserializable(text.error());
        auto written = write_receiver_database_payload(database_path, *text);
        if (!written) {
            persisted_rows.forget();  // the commit may have happened before the failure
            return written;
        }
        persisted_rows = PersistedResourceRows::of(resources, uploads, cleanup_events);
        status_ledger.changes.ids.clear();
        status_ledger.changes.upload_ids.clear();
    }
    return write_device_indexes();
}

// The same rows a full rewrite leaves behind, writing only the base row, the rows that differ
// from memory and the deletions. With `changed`, only those resources and the ones the ledger's
// journal names are compared (the caller vouches for the rest, persisted_rows.hpp); without it,
// every resource. Gives false, having changed nothing, when the store holds rows the core does
// not know of (another writer's), so that the caller rewrites everything.
Result<bool> NativeReceiverCore::write_store_delta(const std::string& base_text,
                                                   const std::span<const std::string>* changed) {
    struct Change {
        std::string id;
        NativeResource resource;
        PersistedResourceRow row;
    };
    std::vector<Change> changes;
    std::vector<const std::string*> gone;
    std::deque<std::string> gone_ids;  // texts of rows the record alone still names
    std::int64_t expected_removed = 0;
    // The rows compared and stored, which the journal no longer needs to name.
    TextSet compared;
    if (changed != nullptr) {
        compared = status_ledger.changes.ids;
        compared.insert(changed->begin(), changed->end());
        for (const std::string& id : compared) {
            auto resource = resources.find(id);
            const auto known = persisted_rows.rows.find(id);
            if (!resource) {
                if (known != persisted_rows.rows.end()) gone.push_back(&id);
                continue;
            }
            const PersistedResourceRow row{resource_row_fingerprint(*resource, upload_of(uploads, *resource)),
                                           status_ledger.is_removed(id)};
            if (known == persisted_rows.rows.end() || known->second != row) {
                changes.push_back({id, std::move(*resource), row});
            }
        }
        expected_removed = static_cast<std::int64_t>(status_ledger.removed_row_count);
    } else {
        const TextSet removed_ids = cleanup_resource_ids(cleanup_events);
        resources.for_each([&](std::string_view id, const NativeResource& resource) {
            const PersistedResourceRow row{resource_row_fingerprint(resource, upload_of(uploads, resource)),
                                           removed_ids.contains(id)};
            if (row.removed) ++expected_removed;
            const auto known = persisted_rows.rows.find(id);
            if (known == persisted_rows.rows.end() || known->second != row) {
                changes.push_back({std::string(id), resource, row});
            }
        });
        for (const auto& [id, row] : persisted_rows.rows) {
            if (std::string text = id.text(); !resources.contains(text)) {
                gone.push_back(&gone_ids.emplace_back(std::move(text)));
            }
        }
    }

    const auto parts =
        base_parts_delta(uploads, cleanup_events, resources, persisted_rows, changed, status_ledger.changes.upload_ids);

    auto connection = store_connection.get(database_path);
    if (!connection) return fail(std::move(connection.error()));
    auto transaction = sqlite::ImmediateTransaction::begin(**connection);
    if (!transaction) return failure("unable to start receiver index transaction", transaction.error());
    if (auto written = write_receiver_base_row(**connection, base_text); !written) {
        return fail(std::move(written.error()));
    }
    if (auto written = write_base_parts(**connection, parts); !written) return fail(std::move(written.error()));
    if (auto removed = delete_receiver_resource_rows(**connection, gone); !removed) {
        return fail(std::move(removed.error()));
    }
    if (!changes.empty()) {
        // The uploads of these rows as the base row's JSON holds them, for their query columns.
        nlohmann::json row_uploads = nlohmann::json::object();
        for (const auto& change : changes) {
            const NativeUpload* upload = upload_of(uploads, change.resource);
            if (upload == nullptr) continue;
            const std::string& id = change.resource.upload_id;
            row_uploads[json::is_valid_text(id) ? id : lossy_utf8(id)] = json_value(*upload);
        }
        auto writer = ResourceStateWriter::prepare_for_uploads(**connection, row_uploads);
        if (!writer) return fail(std::move(writer.error()));
        std::vector<nlohmann::json> values;
        values.reserve(changes.size());
        for (const auto& change : changes) {
            // Through the JSON value, as the full rewrite does, so the row's payload text is
            // the same bytes.
            auto value = store_json::parse(write_json(change.resource));
            if (!value) return failure("unable to parse receiver index for storage", value.error());
            values.push_back(std::move(*value));
        }
        std::vector<ResourceStateWriter::Row> rows;
        rows.reserve(changes.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            rows.push_back({&changes[i].id, &values[i], changes[i].row.removed});
        }
        if (auto written = writer->write_rows(rows); !written) return fail(std::move(written.error()));
    }
    auto matches =
        receiver_resource_rows_match(**connection, static_cast<std::int64_t>(resources.size()), expected_removed);
    if (!matches) return fail(std::move(matches.error()));
    if (!*matches) return false;  // rolled back as the transaction goes out of scope
    auto parts_match = receiver_base_parts_match(**connection, static_cast<std::int64_t>(uploads.size()),
                                                 static_cast<std::int64_t>(cleanup_events.size()));
    if (!parts_match) return fail(std::move(parts_match.error()));
    if (!*parts_match) return false;
    if (auto committed = transaction->commit(); !committed) {
        // A commit that failed in its sync may still have reached the store.
        persisted_rows.forget();
        return failure("unable to commit receiver index transaction", committed.error());
    }
    if (parts.rewrite_all) {
        persisted_rows.uploads.clear();
        persisted_rows.cleanup_events.clear();
    }
    for (const std::string& id : parts.uploads_gone) persisted_rows.uploads.erase(id);
    for (const auto& [id, fingerprint] : parts.upload_fingerprints) {
        persisted_rows.uploads.insert_or_assign(std::string(id), fingerprint);
    }
    persisted_rows.cleanup_events.resize(cleanup_events.size());
    for (const auto& [position, fingerprint] : parts.event_fingerprints) {
        persisted_rows.cleanup_events[position] = fingerprint;
    }
    persisted_rows.parts_known = true;
    for (const std::string* id : gone) persisted_rows.rows.erase(persisted_rows.rows.find(*id));
    for (const auto& change : changes) persisted_rows.rows.insert_or_assign(change.id, change.row);
    if (changed == nullptr) {
        persisted_rows.in_step = true;
        status_ledger.changes.ids.clear();
    } else {
        for (const std::string& id : compared) status_ledger.changes.ids.erase(id);
    }
    status_ledger.changes.upload_ids.clear();
    if (auto synced = sync_parent_directory(database_path); !synced) return fail(std::move(synced.error()));
    return true;
}

Status NativeReceiverCore::write_rows(std::span<const NativeResource* const> listed) {
    auto connection = store_connection.get(database_path);
    const Status written = connection ? write_receiver_resource_states(**connection, listed, uploads)
                                      : Status(fail(std::move(connection.error())));
    for (const NativeResource* resource : listed) {
        if (!written) {
            // The rows may or may not have changed (a failed commit can still reach the store):
            // the next save writes them again.
            persisted_rows.rows.erase(resource->resource_id);
            status_ledger.changes.note(resource->resource_id);
            continue;
        }
        // A new row starts not removed; an existing one keeps its flag.
        auto& row = persisted_rows.rows[resource->resource_id];
        row.fingerprint = resource_row_fingerprint(*resource, upload_of(uploads, *resource));
        row.rewritten = false;
    }
    return written;
}

Status NativeReceiverCore::save_resource_state(std::string_view resource_id) {
    const auto found = resources.find(resource_id);
    if (!found) return fail(fmt::format("receiver resource {} no longer exists", resource_id));
    const NativeResource* const one[] = {&*found};
    return write_rows(one);
}

Status NativeReceiverCore::save_resource_states(std::span<const std::string> resource_ids) {
    std::vector<NativeResource> copies;
    copies.reserve(resource_ids.size());
    for (const auto& id : resource_ids) {
        if (auto found = resources.find(id)) copies.push_back(std::move(*found));
    }
    std::vector<const NativeResource*> listed;
    listed.reserve(copies.size());
    for (const NativeResource& resource : copies) listed.push_back(&resource);
    return write_rows(listed);
}

Status NativeReceiverCore::save_transfer_state(std::string_view upload_id, std::string_view resource_id) {
    if (auto saved = save_resource_state(resource_id); !saved) return saved;
    if (status_ledger.upload_transfers_finished(upload_id)) return write_device_indexes();
    return {};
}

Result<std::string> NativeReceiverCore::directory_pairing_binding(std::string_view client_device_id) const {
    const auto unavailable = [] { return fail("Paired iPhone is unavailable"); };
    if (trim(client_device_id) == DESKTOP_DEVICE_ID) return unavailable();
    if (!devices.contains(std::string(client_device_id))) return unavailable();
    for (const auto& [hash, device_id] : token_hashes) {
        if (device_id == client_device_id) return hash;
    }
    return unavailable();
}

Status NativeReceiverCore::store_directory_grant(std::string_view client_device_id,
                                                 std::optional<DirectoryGrant> grant) {
    if (auto binding = directory_pairing_binding(client_device_id); !binding) return fail(std::move(binding.error()));
    // What failed is not shown to the phone or the desktop: either sees only that the grant
    // was not saved.
    if (!write_receiver_directory_grant(database_path, client_device_id, grant)) {
        return fail("Unable to save directory access");
    }
    const auto device = devices.find(std::string(client_device_id));
    if (device == devices.end()) return fail("Paired iPhone is unavailable");
    std::optional<DirectoryGrant> old = std::exchange(device->second.directory_grant, std::move(grant));
    const auto& now = device->second.directory_grant;
    if (old && (!now || now->creations.empty())) {
        for (const auto& [request_id, creation] : old->creations) folders::discard_staging(*old, creation);
    }
    return {};
}

NativeReceiverMutationSnapshot NativeReceiverCore::mutation_snapshot() const {
    return static_cast<const NativeReceiverRollbackState&>(*this);
}

Result<NativeReceiverPersistenceSnapshot> NativeReceiverCore::persistence_snapshot() const {
    const fs::path metadata = backup_root / METADATA_FOLDER_NAME;
    NativeReceiverPersistenceSnapshot snapshot;
    auto payload = read_receiver_database_payload(database_path);
    if (!payload) return fail(std::move(payload.error()));
    snapshot.database_payload = std::move(*payload);
    auto devices_json = read_optional_file(metadata / DEVICE_INDEX_FILE_NAME);
    if (!devices_json) return fail(std::move(devices_json.error()));
    snapshot.devices_json = std::move(*devices_json);
    auto device_infos = read_optional_file(metadata / DEVICE_REPORT_FILE_NAME);
    if (!device_infos) return fail(std::move(device_infos.error()));
    snapshot.device_infos_md = std::move(*device_infos);
    return snapshot;
}

Status NativeReceiverCore::remove_store_files() {
    store_connection.close();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (auto removed = remove_if_present(fs::path(database_path).concat(suffix)); !removed) return removed;
    }
    std::error_code ec;
    if (fs::is_directory(database_path.parent_path(), ec)) return sync_parent_directory(database_path);
    return {};
}

std::string NativeReceiverCore::restore_failed_mutation(NativeReceiverMutationSnapshot memory,
                                                        NativeReceiverPersistenceSnapshot disk,
                                                        std::string save_error) {
    static_cast<NativeReceiverRollbackState&>(*this) = std::move(memory);

    std::vector<std::string> failures;
    Status database;
    if (disk.database_payload) {
        database = write_receiver_database_payload(database_path, *disk.database_payload);
    } else {
        // The store had no base row: it goes entirely, as if the change had never been made.
        database = remove_store_files();
    }
    if (database) {
        // The store now holds the rows the snapshot describes, or none when it was removed.
        if (!disk.database_payload) persisted_rows = PersistedResourceRows{.known = true};
    } else {
        persisted_rows.forget();
        failures.push_back(fmt::format("database restore failed: {}", database.error()));
    }

    const fs::path metadata = backup_root / METADATA_FOLDER_NAME;
    if (auto restored = restore_optional_file(metadata / DEVICE_INDEX_FILE_NAME, disk.devices_json); !restored) {
        failures.push_back(fmt::format("devices.json restore failed: {}", restored.error()));
    }
    if (auto restored = restore_optional_file(metadata / DEVICE_REPORT_FILE_NAME, disk.device_infos_md); !restored) {
        failures.push_back(fmt::format("DeviceInfos.md restore failed: {}", restored.error()));
    }
    if (failures.empty()) return save_error;
    return fmt::format("{}; receiver persistence rollback also failed: {}", save_error, fmt::join(failures, "; "));
}

}  // namespace kestrova::native_receiver
