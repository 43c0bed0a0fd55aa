#pragma once
// A connection to a backup space's store kept from one operation to the next by its one user
// (the receiver core, under its mutex), so that the frequent small writes of a transfer pay
// neither an opening (pragmas, schema checks) nor the checkpoint of the last connection's close.
// It is opened with open_receiver_database when first needed, and again whenever the file at
// the path is no longer the one it opened (removed, replaced) or no longer at this version's
// schema: each use then meets the store as a fresh opening would, errors included.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/types.h>

#include "common/result.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace kestrova::native_receiver {

// The page cache of the saves' connection. Every new row enters about seventeen B-trees (the
// table, its indexes, the search index), whose upper pages outgrow SQLite's default 2 MiB in a
// large library: each save and chunk commit would read them again. Filled only by use.
inline constexpr int receiver_writer_cache_kib = 32 * 1024;

class ReceiverStoreConnection {
public:
    ReceiverStoreConnection() = default;
    // Each connection it opens gets a page cache of up to `cache_kib` KiB instead of SQLite's
    // default.
    explicit ReceiverStoreConnection(int cache_kib) : cache_kib_(cache_kib) {}

    // The connection, with no transaction open; the errors of open_receiver_database.
    Result<sqlite::Connection*> get(const std::filesystem::path& store_path);

    // Closes it now, before the store's files are removed or replaced by other means.
    void close();

    // The connection last given by `get`, unchecked; null when there is none.
    sqlite::Connection* connection() { return connection_ ? &*connection_ : nullptr; }

    // A number of that connection that no other connection of the process ever has: what a
    // reader remembers of a connection stays its own (0: none).
    std::uint64_t serial() const { return connection_ ? serial_ : 0; }

private:
    int cache_kib_ = 0;  // 0: SQLite's default
    std::optional<sqlite::Connection> connection_;
    std::uint64_t serial_ = 0;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace kestrova::native_receiver
