#pragma once
// Receiver indexes of older installations (a JSON file instead of the store), the choice
// between them and the store when a receiver loads, their one-way move into the store, and the
// desktop's own read and write of a backup space's document while no receiver runs on it.
//
// A migration commits the store, syncs the metadata folder, and only then deletes the legacy
// files; a crash in between leaves a store with its base row beside a legacy file, which the
// next load deletes unread. A damaged legacy file is never touched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/records/resource_records.hpp"

namespace kestrova::native_receiver {

struct LegacyReceiverIndex {
    std::string text;
    NativeReceiverPersist document;
};

// `.kestrova/receiver-index.json`, then `kestrova_native_index.json`: the first that is a
// regular file (links followed).
std::optional<std::filesystem::path> find_legacy_receiver_index(const std::filesystem::path& backup_root);

// "unable to read receiver index at {}: {}" (text that is not UTF-8 included), or the parse's
// failure.
Result<LegacyReceiverIndex> read_legacy_receiver_index(const std::filesystem::path& path);

// The typed document; nothing but white space may follow it. Failure: "receiver index at {}
// is damaged and was not replaced: {}".
Result<NativeReceiverPersist> strict_parse_receiver_index(std::string_view text, const std::filesystem::path& path);

// Well-formed JSON of any shape; the same failure text.
Status validate_receiver_index_json(std::string_view text, const std::filesystem::path& path);

// The document's text from the store, or from a legacy index when there is no store file, or
// nothing when there is neither. A store without a committed base row is an error, never an
// empty space. Writes nothing, except that opening may upgrade an existing store.
Result<std::optional<std::string>> read_receiver_index_json(const std::filesystem::path& backup_root);

// Stores the document (refused unless it is a valid receiver document), then removes the
// legacy indexes.
Status write_receiver_index_json(const std::filesystem::path& backup_root, std::string_view text);

// Deletes both legacy indexes where they are regular files and syncs the metadata folder. A
// file that `resources` name as a stored file is a photo under that name, never deleted.
Status remove_migrated_receiver_json(const std::filesystem::path& backup_root,
                                     const NativeResourceRecords& resources);

// The first step of loading: the store's document when it has a base row, else a legacy index
// migrated into the store in one transaction, else (no store, no legacy index) an empty
// document without creating anything.
Result<NativeReceiverPersist> load_or_migrate_receiver_index(const std::filesystem::path& backup_root);
// The same with the document's resources in `resources` rather than in the document, the
// store's rows read straight into their compact form (loading a large library).
Result<NativeReceiverPersist> load_or_migrate_receiver_index(const std::filesystem::path& backup_root,
                                                             NativeResourceRecords& resources);

}  // namespace kestrova::native_receiver
