/*
 * Chooses where a backup space's document comes from, the SQLite store or an older JSON file, and
 * carries the older form over. Loading holds one immediate transaction from the check for a base
 * row to the commit, so the choice and the write belong together. The desktop's read and write
 * skip that transaction but share the parsing and cleanup helpers. Resource records travel along
 * to the cleanup, because a file with a legacy index's name may be a stored photo.
 */
#include "native_receiver/store/legacy_index.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/durable_file.hpp"
#include "common/fault_injection.hpp"
#include "common/io_error.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/reserved_names.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {
namespace {

std::string shown(const std::filesystem::path& path) { return display_path(path); }

// The NUL test comes first: c_str() would end at an embedded NUL and stat a different, shorter
// path.
bool regular_file_at(const std::filesystem::path& path) {
    struct stat st;
    return !sys::has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether anything can be reported at the path (links followed).
bool reports_anything(const std::filesystem::path& path) {
    struct stat st;
    return !sys::has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_legacy_text(const std::filesystem::path& path) {
    auto text = sys::read_text_file(path);
    if (!text) return fail(fmt::format("unable to read receiver index at {}: {}", shown(path), text.error().text()));
    return std::move(*text);
}

std::unexpected<std::string> damaged(const std::filesystem::path& path, const std::string& fault) {
    return fail(fmt::format("receiver index at {} is damaged and was not replaced: {}", shown(path), fault));
}

}  // namespace

std::optional<std::filesystem::path> find_legacy_receiver_index(const std::filesystem::path& backup_root) {
    // The loop copies each candidate, so the returned path does not depend on the temporary list.
    for (auto candidate : {receiver_metadata_folder(backup_root) / legacy_metadata_index_name,
                           backup_root / legacy_top_level_index_name}) {
        if (regular_file_at(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<NativeReceiverPersist> strict_parse_receiver_index(std::string_view text, const std::filesystem::path& path) {
    auto document = read_native_receiver_persist(text);
    if (!document) return damaged(path, document.error());
    return std::move(*document);
}

Status validate_receiver_index_json(std::string_view text, const std::filesystem::path& path) {
    // Only the syntax matters here, so the parsed value is dropped; `[]` passes this check
    // although it is no receiver document.
    if (auto value = store_json::parse(text); !value) return damaged(path, value.error());
    return {};
}

Result<LegacyReceiverIndex> read_legacy_receiver_index(const std::filesystem::path& path) {
    auto text = read_legacy_text(path);
    if (!text) return fail(std::move(text.error()));
    auto document = strict_parse_receiver_index(*text, path);
    if (!document) return fail(std::move(document.error()));
    return LegacyReceiverIndex{std::move(*text), std::move(*document)};
}

Result<std::optional<std::string>> read_receiver_index_json(const std::filesystem::path& backup_root) {
    const auto store_path = receiver_store_path(backup_root);
    // Anything found at the store path, even something other than a regular file, rules out the
    // legacy index, so an old document is not served in place of a store that fails to open.
    if (!reports_anything(store_path)) {
        const auto legacy = find_legacy_receiver_index(backup_root);
        if (!legacy) return std::optional<std::string>();
        auto text = read_legacy_text(*legacy);
        if (!text) return fail(std::move(text.error()));
        if (auto valid = validate_receiver_index_json(*text, *legacy); !valid) return fail(std::move(valid.error()));
        return std::optional<std::string>(std::move(*text));
    }
    auto document = read_receiver_database_payload(store_path);
    if (!document) return fail(std::move(document.error()));
    // Two layers: the Result holds read failures, the optional inside it says whether a base row
    // exists. An empty optional must not reach the caller, who would take it for a space with no
    // index.
    if (!*document) return fail("receiver index database has no committed state; refusing to treat it as empty");
    if (auto valid = validate_receiver_index_json(**document, store_path); !valid) return fail(std::move(valid.error()));
    return document;
}

Status write_receiver_index_json(const std::filesystem::path& backup_root, std::string_view text) {
    const auto store_path = receiver_store_path(backup_root);
    // The typed read, not only the JSON syntax: a document the receiver could not load would
    // otherwise be stored and stop the space's receiver from starting.
    auto document = strict_parse_receiver_index(text, store_path);
    // Refusing here leaves both the store and the legacy files as they were. `store_path` only
    // names the place in the error text.
    if (!document) return fail(std::move(document.error()));
    // The caller's own text is stored, not the parsed document written out again; the parse serves
    // as a check and supplies the resources for the cleanup.
    if (auto written = write_receiver_database_payload(store_path, text); !written) return written;
    return remove_migrated_receiver_json(backup_root, NativeResourceRecords::from_map(std::move(document->resources)));
}

Status remove_migrated_receiver_json(const std::filesystem::path& backup_root,
                                     const NativeResourceRecords& resources) {
    for (auto legacy : {receiver_metadata_folder(backup_root) / legacy_metadata_index_name,
                        backup_root / legacy_top_level_index_name}) {
        // This runs after the store is written, so skipping a recorded file loses nothing: the
        // store is already the source.
        if (!regular_file_at(legacy) || records_resource_file(resources, legacy)) continue;
        // ENOENT counts as success, since the file may vanish between the check above and the
        // unlink.
        if (auto removed = sys::unlink(legacy); !removed && removed.error().os_code != ENOENT) {
            return fail(fmt::format("receiver index migration committed but legacy index cleanup failed at {}: {}",
                                    shown(legacy), removed.error().text()));
        }
    }
    return sync_parent_directory(receiver_store_path(backup_root));
}

// For callers that want one whole document: the records come back apart from it and are put into
// its map only on success.
Result<NativeReceiverPersist> load_or_migrate_receiver_index(const std::filesystem::path& backup_root) {
    NativeResourceRecords resources;
    auto document = load_or_migrate_receiver_index(backup_root, resources);
    if (document) document->resources = resources.to_map();
    return document;
}

Result<NativeReceiverPersist> load_or_migrate_receiver_index(const std::filesystem::path& backup_root,
                                                             NativeResourceRecords& resources) {
    // Cleared before any return, so a caller reusing the object does not see old records beside an
    // empty document or an early error.
    resources.clear();
    const auto store_path = receiver_store_path(backup_root);
    const auto legacy_path = find_legacy_receiver_index(backup_root);

    struct stat st;
    bool store_exists = true;
    if (sys::has_nul(store_path)) {
        return fail(fmt::format("unable to locate receiver index database: {}", sys::nul_in_path_error().text()));
    }
    if (::stat(store_path.c_str(), &st) != 0) {
        // Only ENOENT means there is no store. Taking a denied access for a missing store could
        // return an empty document for a space that has one.
        if (errno != ENOENT) {
            return fail(fmt::format("unable to locate receiver index database: {}", os_error_text(errno)));
        }
        store_exists = false;
    }

    std::optional<LegacyReceiverIndex> legacy;
    if (!store_exists) {
        // A fresh receiver: nothing is created until its first save.
        if (!legacy_path) return NativeReceiverPersist{};
        // Read before the database is opened, so a damaged legacy file ends the load before
        // open_receiver_database runs.
        auto read = read_legacy_receiver_index(*legacy_path);
        if (!read) return fail(std::move(read.error()));
        legacy = std::move(*read);
    }

    auto connection = open_receiver_database(store_path);
    if (!connection) return fail(std::move(connection.error()));
    // Taking the write lock at the start keeps another process from committing a base row between
    // the check below and this migration's write.
    auto transaction = sqlite::ImmediateTransaction::begin(*connection);
    if (!transaction) return fail(fmt::format("unable to start receiver index migration: {}", transaction.error()));
    auto base = read_receiver_database_base(*connection);
    if (!base) return fail(std::move(base.error()));

    NativeReceiverPersist document;
    if (*base) {
        // The store is the only source once it holds a base row; a legacy file beside it is
        // a leftover of a migration that committed, deleted below unread.
        auto parsed = strict_parse_receiver_index(**base, store_path);
        if (!parsed) return fail(std::move(parsed.error()));
        document = std::move(*parsed);
        // Resources embedded in the base document go into the records first, then the store's rows
        // are read into the same records.
        resources = NativeResourceRecords::from_map(std::move(document.resources));
        document.resources.clear();
        if (auto rows = read_receiver_resource_rows(*connection, resources); !rows) {
            return fail(std::move(rows.error()));
        }
    } else {
        // Reached without a legacy document when the store file existed at the stat but has no
        // base row, as after a migration stopped before its commit. The legacy file is then still
        // in place and the migration starts again; without one, the load fails rather than begin
        // an empty receiver over a store that may have held data.
        if (!legacy) {
            const auto found = find_legacy_receiver_index(backup_root);
            if (!found) return fail("receiver index database has no committed state; refusing to create a new receiver");
            auto read = read_legacy_receiver_index(*found);
            if (!read) return fail(std::move(read.error()));
            legacy = std::move(*read);
        }
        // The text goes in as it was read, and the document returned below was parsed from that
        // same text, so the two agree.
        if (auto replaced = replace_receiver_database_text(*connection, legacy->text); !replaced) {
            return fail(std::move(replaced.error()));
        }
        document = std::move(legacy->document);
        resources = NativeResourceRecords::from_map(std::move(document.resources));
        document.resources.clear();
    }

    // `resources` may already be filled when this or a later step fails, so callers can rely on it
    // only after success.
    if (auto committed = transaction->commit(); !committed) {
        return fail(fmt::format("unable to commit receiver index migration: {}", committed.error()));
    }
    // Must come before the deletion: a power loss could otherwise drop the new database's folder
    // entry after the only other copy was gone.
    if (auto synced = sync_parent_directory(store_path); !synced) return fail(std::move(synced.error()));
    if (auto removed = remove_migrated_receiver_json(backup_root, resources); !removed) {
        return fail(std::move(removed.error()));
    }
    return document;
}

}  // namespace kestrova::native_receiver
