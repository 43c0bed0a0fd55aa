#include "native_receiver/store/store_connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

bool holds_marker(sqlite::Connection& connection) {
    auto statement = connection.prepare("SELECT count(*) FROM temp.marker");
    return statement && statement->step() && statement->column_int64(0) == 1;
}

// Kept while the file stays the one it opened (a temporary table lives as long as its
// connection); a store removed, or made newer by another program, meets the next use as a fresh
// opening would.
TEST(ReceiverStoreConnection, IsKeptOnlyWhileTheFileIsTheOneItOpened) {
    ScratchFolder scratch;
    const auto path = scratch / "space/.kestrova/index.sqlite3";
    ReceiverStoreConnection kept;
    auto first = kept.get(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE((*first)->exec("CREATE TEMP TABLE marker (x); INSERT INTO marker VALUES (1);"
                               "INSERT INTO receiver_state VALUES (1, '{}', 'one')"));
    auto again = kept.get(path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(holds_marker(**again));

    // Removed while it was kept: a new, empty store, as any opening makes.
    kept.close();
    ASSERT_TRUE((*kept.get(path))->exec("CREATE TEMP TABLE marker (x); INSERT INTO marker VALUES (1)"));
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(path).concat(suffix));
    auto recreated = kept.get(path);
    ASSERT_TRUE(recreated) << recreated.error();
    EXPECT_FALSE(holds_marker(**recreated));
    EXPECT_EQ(query_one(path, "SELECT count(*) FROM receiver_state"), "0");

    const auto newer = receiver_schema_version + 1;
    run_sql(path, fmt::format("PRAGMA user_version = {}", newer));
    EXPECT_EQ(error_of(kept.get(path)), fmt::format("receiver index schema {} is not supported by this Kestrova version", newer));
}

// The saves' connection gets its larger page cache with every opening, a reopened one too;
// other connections keep SQLite's default.
TEST(ReceiverStoreConnection, ACacheSizeHoldsForEveryConnectionItOpens) {
    ScratchFolder scratch;
    const auto path = scratch / "space/.kestrova/index.sqlite3";
    const auto cache_size = [](sqlite::Connection& connection) {
        auto statement = connection.prepare("PRAGMA cache_size");
        return statement && statement->step() ? statement->column_int64(0) : 0;
    };
    ReceiverStoreConnection writer(receiver_writer_cache_kib);
    ReceiverStoreConnection reader;
    EXPECT_EQ(cache_size(**writer.get(path)), -receiver_writer_cache_kib);
    EXPECT_EQ(cache_size(**reader.get(path)), -2000);
    writer.close();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(path).concat(suffix));
    EXPECT_EQ(cache_size(**writer.get(path)), -receiver_writer_cache_kib);
}

}  // namespace
}  // namespace kestrova::native_receiver
