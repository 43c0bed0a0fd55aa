#pragma once
// Connections that read a backup space's store away from the core mutex (the library listing),
// kept for the next request. Each is lent to one thread at a time, checked as the core's own
// kept connection is (store_connection.hpp), and comes back with no transaction open, so that
// no reader holds back the writer or the write-ahead log's checkpoints between requests.

#include <filesystem>
#include <mutex>
#include <vector>

#include "common/result.hpp"
#include "native_receiver/store/sqlite.hpp"
#include "native_receiver/store/store_connection.hpp"

namespace kestrova::native_receiver {

class ReceiverReadConnections {
public:
    class Lease {
    public:
        Lease(Lease&& other) noexcept : pool_(other.pool_), kept_(std::move(other.kept_)) { other.pool_ = nullptr; }
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        sqlite::Connection& connection() { return *kept_.connection(); }
        // The connection's number of its own (store_connection.hpp).
        std::uint64_t serial() const { return kept_.serial(); }

    private:
        friend class ReceiverReadConnections;
        Lease(ReceiverReadConnections* pool, ReceiverStoreConnection kept) : pool_(pool), kept_(std::move(kept)) {}

        ReceiverReadConnections* pool_;
        ReceiverStoreConnection kept_;  // open
    };

    // A connection to the store with contains_text defined; the errors of
    // open_receiver_database, or "unable to prepare receiver store reader: {}".
    Result<Lease> lease(const std::filesystem::path& store_path);

    // Closes the idle ones; leases out now are closed when they come back.
    void close_idle();
    // Whether connections that come back are kept (true) or closed.
    void keep_returned(bool keep);

private:
    void give_back(ReceiverStoreConnection kept);

    std::mutex mutex_;
    std::vector<ReceiverStoreConnection> idle_;
    bool keep_returned_ = true;
};

}  // namespace kestrova::native_receiver
