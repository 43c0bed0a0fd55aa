/*
 * Lends out store connections from an idle list, opening one when the list is empty, and takes
 * them back when the lease ends. The mutex guards the list and the keep flag but is not held while
 * a connection is opened or prepared, so a slow opening does not block other requests.
 */
#include "native_receiver/store/read_connections.hpp"

namespace kestrova::native_receiver {
namespace {

// More idle readers than requests ever run at once would only hold file descriptors.
constexpr std::size_t kept_readers = 4;

}  // namespace

ReceiverReadConnections::Lease::~Lease() {
    // A moved-from lease has a null pool and returns nothing.
    if (pool_ == nullptr) return;
    if (kept_.connection()->in_transaction()) (void)kept_.connection()->exec("ROLLBACK");
    pool_->give_back(std::move(kept_));
}

Result<ReceiverReadConnections::Lease> ReceiverReadConnections::lease(const std::filesystem::path& store_path) {
    ReceiverStoreConnection kept;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            kept = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    auto connection = kept.get(store_path);
    if (!connection) return fail(std::move(connection.error()));
    if (auto defined = (*connection)->define_contains_text(); !defined) {
        return failure("unable to prepare receiver store reader", defined.error());
    }
    return Lease(this, std::move(kept));
}

void ReceiverReadConnections::give_back(ReceiverStoreConnection kept) {
    std::lock_guard lock(mutex_);
    if (keep_returned_ && idle_.size() < kept_readers) idle_.push_back(std::move(kept));
}

void ReceiverReadConnections::close_idle() {
    std::vector<ReceiverStoreConnection> closing;
    {
        std::lock_guard lock(mutex_);
        // The swapped-out connections close when the function ends, after the lock is released.
        closing.swap(idle_);
    }
}

void ReceiverReadConnections::keep_returned(bool keep) {
    std::lock_guard lock(mutex_);
    keep_returned_ = keep;
}

}  // namespace kestrova::native_receiver
