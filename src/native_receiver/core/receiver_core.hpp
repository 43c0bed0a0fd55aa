#pragma once
// The receiver of one backup space in memory: its identity, names and paths, the persisted
// records, the pairing state, the status ledger, the media import state and the bookkeeping of
// work in progress. Built only by load_with_archive_rule and shared behind one poisonable
// mutex (SharedCore) by the accept loops, the connection workers, the media import thread and
// the desktop's handle. The core has no lock inside: every method and every field access runs
// with that mutex held.
//
// What survives a restart is the receiver document (NativeReceiverPersist) in the store, plus
// the two device index files; every other field is rebuilt or reset on each load. The records,
// the pairing state they go with and the ledger are the core's base NativeReceiverRollbackState.
//
// Saving. `save` writes the whole document (resource rows only where they differ from memory,
// see persisted_rows.hpp); `save_resource_state(s)` upsert single rows for
// the frequent updates of a running transfer; `store_directory_grant` edits one device's grant
// in the stored base row. A change of several records follows the snapshot protocol:
//
//     auto disk = core.persistence_snapshot();          // refuse the change if this fails
//     if (!disk) return fail(disk.error());
//     auto memory = core.mutation_snapshot();
//     ... change memory, core.rebuild_status_ledger() ...
//     if (auto saved = core.save(); !saved)
//         return fail(core.restore_failed_mutation(std::move(memory), std::move(*disk), saved.error()));
//     ... only now: work that cannot be undone (deleting staging files) ...

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/backup_volume.hpp"
#include "common/fault_injection.hpp"
#include "common/poisonable.hpp"
#include "common/result.hpp"
#include "native_receiver/core/access_view.hpp"
#include "native_receiver/core/library_audit_session.hpp"
#include "native_receiver/core/media_import_state.hpp"
#include "native_receiver/core/persisted_rows.hpp"
#include "native_receiver/core/recent_pairing.hpp"
#include "native_receiver/core/staging_digest.hpp"
#include "native_receiver/core/status_ledger.hpp"
#include "native_receiver/records/cleanup_event.hpp"
#include "native_receiver/records/directory_grant.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/records/resource.hpp"
#include "native_receiver/records/resource_records.hpp"
#include "native_receiver/store/read_connections.hpp"
#include "native_receiver/store/store_connection.hpp"

namespace kestrova::native_receiver {

inline constexpr std::string_view DESKTOP_DEVICE_ID = "desktop-ui";
inline constexpr std::string_view DEFAULT_RECEIVER_NAME = "Kestrova Desktop";
inline constexpr std::string_view DEFAULT_BACKUP_SPACE_NAME = "Kestrova Backup Space";
inline constexpr std::uint64_t PAIRING_CODE_LIFETIME_SECS = 600;

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct ChunkWriteClaim;  // the uploads library's (chunk_stream.hpp)

// What a failed change of several records puts back: the pairing state a change resets, the
// persisted records, the ledger over them and what the core knows of the store's rows. The core
// holds it as its base, so a snapshot is one copy and a rollback one assignment; a field
// declared here rolls back, one declared in NativeReceiverCore itself stays as the change left
// it (the invitation window, the names and paths, the work in progress).
struct NativeReceiverRollbackState {
    // --- pairing (never persisted) ---
    std::string pairing_code;
    std::uint64_t pairing_code_expires_at = 0;
    std::optional<std::string> rebind_authorized_device_id;
    bool pairing_locked = false;
    std::uint16_t pairing_failure_count = 0;  // wrong codes in total since the code was installed
    std::unordered_map<std::string, std::uint8_t> pairing_failures_by_source;
    std::unordered_map<std::string, NativeRecentPairing> recent_pairings;
    std::unordered_map<std::string, MonotonicInstant> device_activity;

    // --- the persisted records ---
    std::unordered_map<std::string, NativeDevice> devices;
    std::unordered_map<std::string, std::string> token_hashes;  // token hash -> client device id
    std::unordered_map<std::string, NativeUpload> uploads;
    NativeResourceRecords resources;  // by the store row's resource id
    std::vector<NativeCleanupEvent> cleanup_events;

    // --- derived from the records ---
    NativeReceiverStatusLedger status_ledger;
    // Valid again once the store is put back; the rollback settles it by how that went.
    PersistedResourceRows persisted_rows;

    bool operator==(const NativeReceiverRollbackState&) const = default;
};

// The copy of memory taken before such a change.
using NativeReceiverMutationSnapshot = NativeReceiverRollbackState;

// What was on disk before that change.
struct NativeReceiverPersistenceSnapshot {
    std::optional<std::string> database_payload;  // none: the store had no base row
    std::optional<std::string> devices_json;      // none: the file did not exist
    std::optional<std::string> device_infos_md;
};

class NativeReceiverCore : public NativeReceiverRollbackState {
public:
    // The only way a core is made: reads (or migrates, or starts) the backup space's document,
    // repairs what an earlier run left behind (legacy layouts and paths, desktop-session tokens,
    // resources cut off while verifying or committing, orphaned staging files), saves once when
    // it repaired anything or made a new receiver id, and ends with a fresh status ledger and
    // pairing code. A failed load leaves nothing in memory; what it already changed on disk
    // stays.
    static Result<NativeReceiverCore> load_with_archive_rule(std::string_view base_url,
                                                             const std::filesystem::path& backup_root,
                                                             const std::filesystem::path& transfer_cache_directory,
                                                             std::string_view desktop_name,
                                                             std::string_view backup_space_name,
                                                             const std::optional<std::string>& backup_space_id,
                                                             std::string_view archive_rule);

    NativeReceiverCore(NativeReceiverCore&&) noexcept = default;
    NativeReceiverCore& operator=(NativeReceiverCore&&) noexcept = default;
    NativeReceiverCore(const NativeReceiverCore&) = delete;
    NativeReceiverCore& operator=(const NativeReceiverCore&) = delete;

    // --- identity, names and paths ---
    sys::Fd receiver_lock;  // the locked .kestrova/receiver.lock of the running receiver, or none
    std::string receiver_id;
    std::string tls_public_key_sha256;
    std::string receiver_name;
    std::string desktop_name;
    std::string backup_space_name;
    std::optional<std::string> backup_space_id;
    std::string archive_rule;  // "yyyy-mm", "yyyy" or "flat"
    std::string base_url;
    std::filesystem::path backup_root;
    // The staging folder, .kestrova/tmp (the upload code calls it the staging root).
    std::filesystem::path transfer_cache_directory;
    std::filesystem::path database_path;  // .kestrova/index.sqlite3
    // The saves' own connection to it, kept between them (store_connection.hpp), and the
    // connections that read it outside the core mutex (read_connections.hpp).
    ReceiverStoreConnection store_connection{receiver_writer_cache_kib};
    std::shared_ptr<ReceiverReadConnections> read_connections = std::make_shared<ReceiverReadConnections>();
    std::optional<backup_volume::VolumeUuid> backup_volume_uuid;  // the volume found at load

    // --- pairing that a rollback leaves alone (never persisted; the rest is in the base) ---
    // The invitation window closes only after a pairing's save has succeeded, so a failed
    // change never moved it.
    std::optional<std::uint64_t> pairing_invitation_expires_at;
    std::string pairing_digest_key;

    // --- work in progress ---
    // Resources whose chunk is being written outside the core mutex (the chunk route's
    // reservations, called chunks in flight there).
    TextSet chunk_writes_in_flight;
    // Of those, the chunks written as their bytes arrive: each one's claim, which a resend of
    // the same chunk may take over from a connection that went quiet.
    std::unordered_map<std::string, std::shared_ptr<ChunkWriteClaim>> chunk_write_claims;
    // The running digest of each staging file's committed bytes, by resource id.
    std::unordered_map<std::string, StagingDigest> staging_digests;
    std::unordered_map<std::string, NativeLibraryAuditSession> library_audit_sessions;
    NativeMediaImportStatus media_import_status;
    std::shared_ptr<NativeMediaImportSignal> media_import_signal;

    // --- log, device files, ledger, pairing ---

    // The client device id of the paired device whose bearer token the request's
    // `authorization` header carries ("Bearer " and the token), or none. A recognised token
    // refreshes the device's last_seen_at (saved with the next save) and activity time.
    // Defined in authorize.cpp.
    std::optional<std::string> authorize(std::optional<std::string_view> authorization);
    // What authorize records of a recognised token's device.
    void record_sighting(const std::string& device_id, std::string seen_at, MonotonicInstant at);

    // The copy of the token hashes and backup folder that /health reads without the mutex
    // (access_view.hpp): sightings queued there are taken in at every lock, the copy is
    // refreshed at every unlock.
    using Published = NativeReceiverAccessView;
    void on_acquired(NativeReceiverAccessView& view);
    void on_release(NativeReceiverAccessView& view) noexcept;

    // One event to standard error and, while the backup folder is on its volume, to
    // .kestrova/logs/receiver.log. Never fails.
    void append_log(std::string_view message) const;

    // Rebuilds devices.json and DeviceInfos.md from the records and the ledger's figures of
    // each upload, which must be in step with them.
    Status write_device_indexes() const;

    void rebuild_status_ledger();
    // Moves the ledger from `previous` (the resource as it was indexed) to what `resources`
    // now holds under its id.
    void replace_status_resource(const NativeResource& previous);

    // Installs a code valid for 600 s, unlocks pairing and clears the counters and the rebind
    // authorization. The invitation window is left alone.
    void set_new_pairing_code(std::string code);

    // "YYYY/MM", "YYYY" or ".".
    std::string_view storage_path_pattern() const;

    // The token hash that maps to this paired phone, or "Paired iPhone is unavailable" for the
    // desktop's own device, an unknown device or one without a token.
    Result<std::string> directory_pairing_binding(std::string_view client_device_id) const;

    // --- the persisted document ---

    // The document of the core with the given resources: every device, the token hashes
    // without the desktop session's, the uploads and cleanup events.
    NativeReceiverPersist persisted_state_with_resources(std::unordered_map<std::string, NativeResource> resources) const;
    NativeReceiverPersist persisted_base_state() const;

    // Refused while the backup folder is unavailable; writes the store (base row and resource
    // rows; rows of resources gone from memory are deleted), then the device index files.
    Status save();
    // The same save when a change touched only these resources (added, changed or gone) besides
    // the base records: only their rows and those the ledger's change journal names are
    // compared with memory, unless the core cannot vouch for the others (then every row is).
    Status save_changes(std::span<const std::string> resource_ids);
    // Upserts the row of one resource, or of the listed ones the core holds; no other row, not
    // the base row, and never a row's `removed` flag.
    Status save_resource_state(std::string_view resource_id);
    Status save_resource_states(std::span<const std::string> resource_ids);
    // The row, then the device index files once every resource of the upload has finished.
    Status save_transfer_state(std::string_view upload_id, std::string_view resource_id);
    // Sets (or with none withdraws) the device's folder grant in the stored base row, then in
    // memory; staging folders of a withdrawn grant's creations are discarded afterwards.
    Status store_directory_grant(std::string_view client_device_id, std::optional<DirectoryGrant> grant);

    // A copy of the rolled-back state: the cost of one deep copy of the records and the ledger.
    NativeReceiverMutationSnapshot mutation_snapshot() const;
    Result<NativeReceiverPersistenceSnapshot> persistence_snapshot() const;
    // Puts memory, the store, devices.json and DeviceInfos.md back in that order, each step
    // attempted whatever the earlier ones did, and returns the text to report: the save's error,
    // with any rollback failures appended.
    std::string restore_failed_mutation(NativeReceiverMutationSnapshot memory,
                                        NativeReceiverPersistenceSnapshot disk,
                                        std::string save_error);

    // Loading's repair of paths and fields older versions wrote; whether anything changed.
    bool reconcile_backup_space_metadata();

    // Another writer changed resource rows of the store (not through the saves above) in a
    // way memory does not show; the next full save then rewrites every row.
    void forget_persisted_rows() { persisted_rows.forget(); }

private:
    NativeReceiverCore() = default;

    NativeReceiverPersist persisted_identity() const;  // the receiver id and token hashes
    template <class Write>
    auto write_persisted(bool with_resources, Write&& write);
    Status save_store(const std::span<const std::string>* changed);
    Result<bool> write_store_delta(const std::string& base_text, const std::span<const std::string>* changed);
    // Deletes the store with its -wal and -shm files (missing ones are no error), then syncs
    // the metadata folder when it exists. Error: "unable to remove {}: {}" or the sync's.
    Status remove_store_files();
    Status write_rows(std::span<const NativeResource* const> listed);
};

using NativeReceiverCoreMutex = Poisonable<NativeReceiverCore>;
using SharedCore = std::shared_ptr<NativeReceiverCoreMutex>;

inline SharedCore share_core(NativeReceiverCore core) { return std::make_shared<NativeReceiverCoreMutex>(std::move(core)); }

// Whether the device id, ASCII case aside, is the desktop's own session device.
bool is_desktop_device_id(std::string_view client_device_id);

}  // namespace kestrova::native_receiver
