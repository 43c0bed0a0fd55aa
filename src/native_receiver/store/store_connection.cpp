#include "native_receiver/store/store_connection.hpp"

#include <atomic>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "native_receiver/store/receiver_database.hpp"

namespace kestrova::native_receiver {
namespace {

std::atomic<std::uint64_t> opened_connections{0};

bool at_current_version(sqlite::Connection& connection) {
    auto statement = connection.prepare("PRAGMA user_version");
    if (!statement) return false;
    auto row = statement->step();
    return row && *row && statement->column_int64(0) == receiver_schema_version;
}

}  // namespace

Result<sqlite::Connection*> ReceiverStoreConnection::get(const std::filesystem::path& store_path) {
    struct stat st {};
    const bool exists = !sys::has_nul(store_path) && ::stat(store_path.c_str(), &st) == 0;
    if (connection_ && exists && store_path == path_ && st.st_dev == device_ && st.st_ino == inode_ &&
        !connection_->in_transaction() && at_current_version(*connection_)) {
        return &*connection_;
    }
    close();
    auto opened = open_receiver_database(store_path);
    if (!opened) return fail(std::move(opened.error()));
    connection_ = std::move(*opened);
    serial_ = ++opened_connections;
    if (cache_kib_ > 0) {
        // Only a size in memory: a connection that keeps the default works all the same.
        (void)connection_->exec(fmt::format("PRAGMA cache_size = -{}", cache_kib_));
    }
    // The file as opened (opening creates a missing one); one that cannot be looked at is
    // opened again next time.
    if (!sys::has_nul(store_path) && ::stat(store_path.c_str(), &st) == 0) {
        path_ = store_path;
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    return &*connection_;
}

void ReceiverStoreConnection::close() {
    connection_.reset();
    path_.clear();
    device_ = 0;
    inode_ = 0;
}

}  // namespace kestrova::native_receiver
