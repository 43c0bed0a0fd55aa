// Loading a receiver core from its backup folder, with the repairs that come before serving.

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/durable_file.hpp"
#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "common/parallel.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/core/crash_recovery.hpp"
#include "native_receiver/core/pairing_code.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/store/legacy_index.hpp"
#include "native_receiver/store/legacy_layout.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::native_receiver {
namespace fs = std::filesystem;
namespace {

// The length of the regular file at the path (links followed); nothing for anything else.
std::optional<std::uint64_t> regular_file_length(const fs::path& path) {
    struct stat st;
    if (path.empty() || sys::has_nul(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// The final file is inside the backup folder (links resolved), complete, of the recorded
// digest, and its folder is synced.
bool final_file_is_verified(const NativeResource& resource, const fs::path& backup_root) {
    if (!resource.final_path) return false;
    std::error_code ec;
    const fs::path root = fs::canonical(backup_root, ec);
    if (ec) return false;
    const fs::path final_path = fs::canonical(fs::path(*resource.final_path), ec);
    if (ec) return false;
    const auto inside = path_below(final_path, root);
    if (!inside || inside->empty()) return false;
    if (regular_file_length(final_path) != resource.size) return false;
    const auto digest = sha256_file(final_path);
    if (!digest || *digest != resource.sha256) return false;
    return sync_parent_directory(final_path).has_value();
}

void resume_from_staging(NativeResource& resource, std::uint64_t staged) {
    resource.received_bytes = std::min(resource.size, staged);
    resource.status = std::string(staged >= resource.size ? resource_status::uploading : resource_status::pending);
}

// Absolute (a relative path is taken from the working folder) and lexically normal, so a
// relative staging folder still matches the absolute paths stored in resources.
std::vector<fs::path> normalized_components(const fs::path& path) {
    std::vector<fs::path> parts;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    for (const auto& part : absolute.lexically_normal()) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

namespace prune = prune_orphaned_transfer_cache_directory;

void prune_folder(const fs::path& folder, const fs::path& relative, const ReferencedStagingPaths& referenced,
                  bool is_subfolder, std::int64_t now) {
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (!ec) {
        for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
            if (ec) break;
            const fs::path path = entries->path();
            const fs::path name = relative / path.filename();
            struct stat st;
            if (sys::has_nul(path) || ::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                prune_folder(path, name, referenced, true, now);
            } else if (S_ISREG(st.st_mode) && !referenced.contains(name.generic_string())) {
                const std::int64_t modified = st.st_mtim.tv_sec;
                if (now > modified && static_cast<std::uint64_t>(now - modified) > ORPHANED_STAGING_FILE_AGE_SECS) {
                    (void)sys::unlink(path);
                }
            }
        }
    }
    if (!is_subfolder) return;
    std::error_code again;
    if (fs::directory_iterator(folder, again) != fs::directory_iterator() && !again) return;
    (void)sys::unlink_at(AT_FDCWD, folder, AT_REMOVEDIR);
}

}  // namespace

std::optional<fs::path> path_below(const fs::path& path, const fs::path& folder) {
    const auto parts = normalized_components(path);
    const auto prefix = normalized_components(folder);
    if (prefix.size() > parts.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) return std::nullopt;
    fs::path rest;
    for (auto it = parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()); it != parts.end(); ++it) rest /= *it;
    return rest;
}

std::optional<fs::path> rebased_staging_path(const fs::path& temp_path, const fs::path& staging_folder) {
    if (path_below(temp_path, staging_folder)) return std::nullopt;
    const auto parts = normalized_components(temp_path);
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
        if (parts[i] != metadata_folder_name || parts[i + 1] != "tmp") continue;
        fs::path rebased = staging_folder;
        for (std::size_t j = i + 2; j < parts.size(); ++j) rebased /= parts[j];
        return rebased;
    }
    return std::nullopt;
}

bool recover_interrupted_resource(NativeResource& resource, const fs::path& backup_root, std::string_view now) {
    if (resource.status == resource_status::verifying) {
        if (const auto staged = regular_file_length(resource.temp_path)) {
            resume_from_staging(resource, *staged);
            resource.error.reset();
        } else {
            resource.status = std::string(resource_status::failed);
            resource.error = std::string(VERIFICATION_INTERRUPTED_ERROR);
        }
    } else if (resource.status == resource_status::committing) {
        if (final_file_is_verified(resource, backup_root)) {
            resource.status = std::string(resource_status::verified);
            resource.received_bytes = resource.size;
            resource.last_saved_received_bytes = resource.size;
            resource.error.reset();
        } else if (const auto staged = regular_file_length(resource.temp_path)) {
            resume_from_staging(resource, *staged);
            resource.final_path.reset();
            resource.storage_relative_path.reset();
            resource.storage_date_source.reset();
            resource.error.reset();
        } else {
            resource.status = std::string(resource_status::failed);
            resource.error = std::string(COMMIT_INTERRUPTED_ERROR);
        }
    } else {
        return false;
    }
    resource.updated_at = std::string(now);
    return true;
}

void prune::prune_directory(const fs::path& staging_folder, const ReferencedStagingPaths& referenced) {
    prune_directory_at(staging_folder, referenced, std::chrono::system_clock::now());
}

void prune::prune_directory_at(const fs::path& staging_folder, const ReferencedStagingPaths& referenced,
                               std::chrono::system_clock::time_point now) {
    prune_folder(staging_folder, fs::path(), referenced, false, static_cast<std::int64_t>(secs_at(now)));
}

Result<NativeReceiverCore> NativeReceiverCore::load_with_archive_rule(std::string_view base_url,
                                                                      const fs::path& backup_root,
                                                                      const fs::path& transfer_cache_directory,
                                                                      std::string_view desktop_name,
                                                                      std::string_view backup_space_name,
                                                                      const std::optional<std::string>& backup_space_id,
                                                                      std::string_view archive_rule) {
    auto volume = backup_volume::volume_uuid(backup_root);
    if (!volume) return fail(fmt::format("unable to identify backup volume: {}", volume.error().text()));

    // A legacy index migrated now was stored as its own JSON, not as this version writes
    // resources, so the first save rewrites every row.
    const bool migrates_legacy_index = find_legacy_receiver_index(backup_root).has_value();
    NativeResourceRecords resources;
    auto document = load_or_migrate_receiver_index(backup_root, resources);
    if (!document) return fail(std::move(document.error()));
    std::error_code ec;
    const bool store_existed = fs::exists(fs::symlink_status(receiver_store_path(backup_root), ec));

    // Made here before anything is moved or staged into it, for its owner alone; a failure
    // shows in the steps below.
    (void)sys::create_private_directory(receiver_metadata_folder(backup_root));
    migrate_legacy_metadata(backup_root, resources);

    if (auto created = sys::create_directories(transfer_cache_directory, 0777); !created) {
        return fail(fmt::format("unable to create receiver temp folder: {}", created.error().text()));
    }

    // The desktop session's tokens of the previous run: the desktop asks for a new one.
    const auto dropped_tokens = std::erase_if(document->token_hashes, [](const auto& entry) {
        return is_desktop_device_id(entry.second);
    });

    NativeReceiverCore core;
    const std::string_view name = trim(desktop_name);
    core.receiver_name = std::string(name.empty() ? DEFAULT_RECEIVER_NAME : name);
    core.desktop_name = core.receiver_name;
    const std::string_view space_name = trim(backup_space_name);
    core.backup_space_name = std::string(space_name.empty() ? DEFAULT_BACKUP_SPACE_NAME : space_name);

    // A new id is saved below like a repair: the receiver's TLS key is named by it, so an id
    // that only lived in memory until the first pairing would give every restart a new key
    // and fingerprint, and a pairing link shown before the restart could no longer pin.
    const bool new_receiver_id = trim(document->receiver_id).empty();
    if (!new_receiver_id) {
        core.receiver_id = std::move(document->receiver_id);
    } else {
        auto id = secure_random_id("receiver");
        if (!id) return fail(std::move(id.error()));
        core.receiver_id = std::move(*id);
    }
    if (backup_space_id && !trim(*backup_space_id).empty()) core.backup_space_id = std::string(trim(*backup_space_id));
    core.archive_rule = std::string(normalize_archive_rule(archive_rule));
    auto digest_key = random_token();
    if (!digest_key) return fail(std::move(digest_key.error()));
    core.pairing_digest_key = std::move(*digest_key);

    core.base_url = std::string(base_url);
    core.backup_root = backup_root;
    core.transfer_cache_directory = transfer_cache_directory;
    core.database_path = receiver_store_path(backup_root);
    core.backup_volume_uuid = *volume;
    core.devices = std::move(document->devices);
    core.token_hashes = std::move(document->token_hashes);
    core.uploads = std::move(document->uploads);
    core.resources = std::move(resources);
    core.cleanup_events = std::move(document->cleanup_events);
    core.media_import_signal = std::make_shared<NativeMediaImportSignal>();
    // The rows as they are in the store now, before the repairs below change memory. Their
    // record, the ledger and the repair of older paths and fields each walk every resource,
    // side by side: the ledger reads no field the repair changes (the staging path, the device
    // records' information) and neither touches what the record of the rows reads.
    NativeReceiverStatusLedger ledger;
    bool reconciled = false;
    {
        const std::function<void()> walks[] = {
            [&] { ledger = native_receiver::rebuild_status_ledger(core.resources, core.uploads, core.cleanup_events); },
            [&] {
                if (!migrates_legacy_index) {
                    core.persisted_rows = PersistedResourceRows::of(core.resources, core.uploads, core.cleanup_events);
                }
            },
        };
        run_side_by_side(walks, core.resources.size() >= 10'000);
    }
    reconciled = core.reconcile_backup_space_metadata();
    // The ledger first: the device index files take their figures from it, and it follows the
    // recovery below resource by resource.
    core.status_ledger = std::move(ledger);
    (void)core.write_device_indexes();

    const std::string now = iso8601_now();
    bool recovered = false;
    core.resources.update_each_unverified([&](std::string_view, NativeResource& resource) {
        if (resource.status != resource_status::verifying && resource.status != resource_status::committing) {
            return false;
        }
        const NativeResource before = resource;
        if (!recover_interrupted_resource(resource, backup_root, now)) return false;
        core.status_ledger.replace(before, &resource, core.uploads);
        recovered = true;
        return true;
    });
    if (recovered) core.append_log("recovered interrupted resource commit state");

    ReferencedStagingPaths referenced;
    core.resources.for_each_unverified([&](std::string_view, const NativeResource& resource) {
        if (trim(resource.temp_path).empty()) return;
        if (auto relative = path_below(fs::path(resource.temp_path), transfer_cache_directory)) {
            referenced.insert(relative->generic_string());
        }
    });
    prune_orphaned_transfer_cache_directory::prune_directory(transfer_cache_directory, referenced);

    // A failed save leaves the repairs in memory; the next save writes them.
    if (new_receiver_id || dropped_tokens > 0 || reconciled || recovered) {
        // A first save cut short must not leave a store without a base row, which the next
        // start would refuse to treat as a new receiver: the store goes as if never made.
        if (auto saved = core.save(); !saved && !store_existed && core.remove_store_files()) {
            core.persisted_rows = PersistedResourceRows{.known = true};
        }
    }

    // A fresh count: moving speeds in and out of the sums leaves rounding behind.
    if (recovered) core.rebuild_status_ledger();

    // The threads that read and indexed the records side by side leave what they let go in
    // malloc arenas of their own; handed back, a start keeps only what it holds.
    (void)::malloc_trim(0);
    auto code = new_pairing_code(core.pairing_code);
    if (!code) return fail(std::move(code.error()));
    core.set_new_pairing_code(std::move(*code));
    return core;
}

}  // namespace kestrova::native_receiver
