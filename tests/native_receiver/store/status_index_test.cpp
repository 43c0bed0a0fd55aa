/*
 * Tests reading a space's state through ReceiverStatusIndex: from nothing, from a legacy JSON
 * file, or from the SQLite store. Tests write a store with the receiver's own functions, then open
 * the index on the root folder and compare the base state, the visited resources and the latest
 * update per upload. An open index stays on one snapshot, so seeing a later commit takes another
 * open. The last tests cover connections kept between opens, which save work but must not serve
 * old data.
 */
#include "native_receiver/store/status_index.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

std::vector<std::string> visited_ids(ReceiverStatusIndex& index) {
    std::vector<std::string> ids;
    // The ids are kept in visiting order, so the tests can check the order as well as the content.
    // A resource without an id shows up as ? instead of throwing out of the visitor.
    auto visited = index.visit_resources([&](const nlohmann::json& resource) {
        ids.push_back(resource.value("resource_id", std::string("?")));
    });
    EXPECT_TRUE(visited) << visited.error();
    return ids;
}

std::string document_with(const std::vector<NativeResource>& resources) {
    // The text opens two objects, the document and its resources, which the two closing braces at
    // the end match. r2 is named in a cleanup event so that tests can check that such a resource
    // is still visited.
    std::string out = R"({"receiver_id":"receiver-1","cleanup_events":[{"resource_ids":["r2"]}],"resources":{)";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (i > 0) out += ',';
        out += '"' + resources[i].resource_id + "\":" + write_json(resources[i]);
    }
    return out + "}}";
}

// The fixture only works out paths. Neither the root nor the store exists until a test makes it,
// so each test decides what the index finds.
class StatusIndex : public ::testing::Test {
protected:
    ScratchFolder scratch;
    fs::path root = scratch / "space";
    fs::path store = receiver_store_path(root);
};

TEST_F(StatusIndex, SpaceWithNothingIsEmpty) {
    fs::create_directories(root);
    auto index = ReceiverStatusIndex::open(root);
    ASSERT_TRUE(index) << index.error();
    EXPECT_TRUE(index->base_state().is_null());
    EXPECT_TRUE(visited_ids(*index).empty());
    // The star unwraps a successful answer whose content is empty: having no update is not an
    // error.
    EXPECT_EQ(*index->latest_resource_update("upload-1"), std::nullopt);
    // Looking at an empty space must leave it empty. A store file created by the open would be
    // found by the next one as a store without a committed state.
    EXPECT_FALSE(fs::exists(store));
}

TEST_F(StatusIndex, LegacyDocumentIsVisitedInKeyOrder) {
    // The keys are written b before a on purpose, so the expected order shows sorting by key and
    // not the order in the file.
    write_file(root / "kestrova_native_index.json",
               R"({"receiver_id":"legacy","resources":{"b":{"resource_id":"b"},"a":{"resource_id":"a"}}})");
    auto index = ReceiverStatusIndex::open(root);
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->base_state()["receiver_id"], "legacy");
    EXPECT_EQ(visited_ids(*index), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*index->latest_resource_update("upload-1"), std::nullopt);
}

TEST_F(StatusIndex, StoreRowsAreVisitedRemovedOnesIncluded) {
    auto r1 = resource("r1");
    // The times have a fixed width, so comparing them as text gives the order in time. r2, though
    // named in the cleanup event, has the later time and decides the answer for upload-1.
    r1.updated_at = "2025-01-02T03:04:05Z";
    auto r2 = resource("r2");
    r2.updated_at = "2025-03-01T00:00:00Z";
    auto r3 = resource("r3", "upload-2");
    // An empty time counts as none, so upload-2 gets no value instead of an empty text.
    r3.updated_at = "";
    ASSERT_TRUE(write_receiver_database_payload(store, document_with({r1, r2, r3})));

    auto index = ReceiverStatusIndex::open(root);
    ASSERT_TRUE(index) << index.error();
    // The base state keeps resources as an empty object although the store has three rows. The
    // rows are reached by visiting, so the base stays small however many there are.
    EXPECT_EQ(index->base_state()["resources"], nlohmann::json::object());
    EXPECT_EQ(visited_ids(*index), (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(*index->latest_resource_update("upload-1"), "2025-03-01T00:00:00Z");
    EXPECT_EQ(*index->latest_resource_update("upload-2"), std::nullopt);
}

TEST_F(StatusIndex, StoresWithoutBaseRowAreRefused) {
    // The read creates the store file with its tables and no rows, which is the state the first
    // refusal is about.
    ASSERT_TRUE(read_receiver_database_payload(store));  // an empty store file
    EXPECT_EQ(error_of(ReceiverStatusIndex::open(root)),
              "receiver index database has no committed state; refusing to treat it as empty");
    // A row without a base is a different kind of damage and has its own message, so the two cases
    // can be told apart.
    run_sql(store, "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at) "
                   "VALUES ('r1', '{}', '', 0, 0, '')");
    EXPECT_EQ(error_of(ReceiverStatusIndex::open(root)),
              "receiver index database has resources without a committed receiver state");
}

TEST_F(StatusIndex, DamagedRowStopsTheWalkAfterEarlierRows) {
    ASSERT_TRUE(write_receiver_database_payload(store, document_with({resource("r1"), resource("r2"), resource("r3")})));
    // The text is not JSON. Opening still succeeds, as the damage is found when the walk reaches
    // the row, not before.
    run_sql(store, "UPDATE resource_state SET payload = 'nope' WHERE resource_id = 'r2'");
    auto index = ReceiverStatusIndex::open(root);
    ASSERT_TRUE(index) << index.error();
    std::vector<std::string> ids;
    auto visited = index->visit_resources([&](const nlohmann::json& r) { ids.push_back(r["resource_id"]); });
    ASSERT_FALSE(visited);
    // Only the start is compared, because the parser's own message follows it. It names the row,
    // so the damaged one can be found.
    EXPECT_TRUE(visited.error().starts_with("receiver resource r2 is damaged: ")) << visited.error();
    // r1 was already handed over when the walk failed, so a visitor has to expect a partial run
    // followed by an error. r3 is not visited after it.
    EXPECT_EQ(ids, std::vector<std::string>{"r1"});
}

// The receiver keeps committing through its own connections while the index is read; every
// read of the index sees the state of its first read.
TEST_F(StatusIndex, ReadsOneSnapshotWhileAnotherConnectionWrites) {
    ASSERT_TRUE(write_receiver_database_payload(store, document_with({resource("r0")})));
    auto index = ReceiverStatusIndex::open(root);
    ASSERT_TRUE(index) << index.error();
    // This first read fixes the snapshot, and it happens before the writer starts, so the expected
    // state is known: r0 alone.
    const auto first = visited_ids(*index);

    // done and commits are shared while both threads run and so are atomic. writer_error is a
    // plain string and may be read only after the join.
    std::atomic<bool> done{false};
    std::atomic<int> commits{0};
    std::string writer_error;
    std::thread writer([&] {
        for (int i = 1; i <= 40; ++i) {
            auto r = resource(fmt::format("r{:02}", i));
            // The new rows are years later than r0, so a single one leaking into the snapshot
            // would change the latest update as well as the list of ids.
            r.updated_at = "2030-01-01T00:00:00Z";
            const std::vector<const NativeResource*> rows = {&r};
            if (auto written = write_receiver_resource_states(store, rows, {}); !written) {
                writer_error = written.error();
                break;
            }
            ++commits;
        }
        // This is reached after an error too, since the loop above breaks instead of returning.
        // Otherwise the reading loop would never end.
        done = true;
    });
    int reads = 0;
    // The second condition makes sure of at least one read, even when the writer finishes before
    // the loop begins.
    while (!done || reads == 0) {
        EXPECT_EQ(visited_ids(*index), first);
        EXPECT_EQ(*index->latest_resource_update("upload-1"), "2025-01-02T03:04:05Z");
        ++reads;
    }
    writer.join();
    EXPECT_EQ(writer_error, "");
    EXPECT_EQ(commits, 40);

    auto fresh = ReceiverStatusIndex::open(root);
    ASSERT_TRUE(fresh) << fresh.error();
    // A new index takes a new snapshot: r0 and the forty rows r01 to r40 make 41.
    EXPECT_EQ(visited_ids(*fresh).size(), 41u);
}

// How many descriptors of this process have the store file open.
int descriptors_of(const fs::path& file) {
    int count = 0;
    std::error_code ec;
    // On Linux this folder has one link for each open descriptor, pointing at the file. The error
    // code forms are used because a descriptor may be closed between listing it and reading its
    // link, and that must not throw.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        if (fs::read_symlink(entry.path(), ec) == file) ++count;
    }
    return count;
}

// A kept connection holds the store open between polls (for a space whose receiver runs); an
// index that is not to keep one closes those kept before, so a stopped space's drive can go.
TEST_F(StatusIndex, KeptConnectionsAreClosedByAnIndexThatKeepsNone) {
    ASSERT_TRUE(write_receiver_database_payload(store, document_with({resource("r1")})));
    // The links hold resolved absolute paths, so the store's path has to be in that form for the
    // comparison to match.
    const auto file = fs::canonical(store);
    { ASSERT_TRUE(ReceiverStatusIndex::open(root)); }
    // The index above lived in its own block and was opened without keeping, so its connection
    // closes with it.
    EXPECT_EQ(descriptors_of(file), 0);
    for (int poll = 0; poll < 2; ++poll) {
        // The second argument asks for the connection to be kept after the index is gone. Two
        // polls leave one descriptor, not two, so the second one took over the connection of the
        // first.
        auto kept = ReceiverStatusIndex::open(root, true);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(visited_ids(*kept), std::vector<std::string>{"r1"});
    }
    EXPECT_EQ(descriptors_of(file), 1);
    { ASSERT_TRUE(ReceiverStatusIndex::open(root)); }
    EXPECT_EQ(descriptors_of(file), 0);
}

// Polls on a kept connection reuse what they read of the base state only while the rows it is
// merged from are the same: each poll sees the uploads and devices of its own snapshot, after a
// base write, a resource write, an upload's row changed alone, and a store file put in the place
// of the one opened.
TEST_F(StatusIndex, KeptConnectionSeesEveryCommittedBase) {
    const auto base = [](std::string_view created_at, std::string_view device) {
        // fmt reads a doubled brace as one literal brace, so the single pairs are the places for
        // the time and the device id.
        return fmt::format(R"({{"receiver_id":"receiver-1","uploads":{{"upload-1":{{"upload_id":"upload-1",)"
                           R"("created_at":"{}"}}}},"devices":{{"{}":{{"client_device_id":"{}"}}}},"resources":{{}}}})",
                           created_at, device, device);
    };
    const auto outline_of = [&] {
        // The index ends when this lambda returns, and the next call then works on the kept
        // connection. Each call is one poll.
        auto index = ReceiverStatusIndex::open(root, true);
        EXPECT_TRUE(index) << index.error();
        if (!index) return std::string();
        const auto& outline = index->base_outline();
        std::string text;
        for (const auto& [id, created_at] : outline.upload_created_at) text += id + "=" + created_at.value_or("-") + " ";
        // The text joins the outline's upload times and devices with the uploads of the full base
        // state, so comparing two polls shows a stale copy of any of the three.
        return text + outline.devices.dump() + " " + index->base_state()["uploads"].dump();
    };
    const auto write_base = [&](const std::string& payload) {
        // The write goes through a connection of its own, as the receiver's would, so the kept one
        // has to notice a change it did not make.
        auto connection = open_receiver_database(store);
        ASSERT_TRUE(connection) << connection.error();
        ASSERT_TRUE(upsert_receiver_database_base(*connection, payload));
    };
    ASSERT_TRUE(write_receiver_database_payload(store, base("2025-01-01T00:00:00Z", "phone-1")));
    const std::string first = outline_of();
    EXPECT_NE(first.find("upload-1=2025-01-01T00:00:00Z"), std::string::npos) << first;
    // Nothing was written between the two polls, so reusing what was read has to give the same
    // text.
    EXPECT_EQ(outline_of(), first);

    write_base(base("2025-02-02T00:00:00Z", "phone-2"));
    const std::string second = outline_of();
    EXPECT_NE(second.find("upload-1=2025-02-02T00:00:00Z"), std::string::npos) << second;
    EXPECT_NE(second.find("phone-2"), std::string::npos) << second;
    // The old device must be gone: the new base replaces what was remembered and is not merged
    // into it.
    EXPECT_EQ(second.find("phone-1"), std::string::npos) << second;

    const auto r = resource("r1");
    const std::vector<const NativeResource*> rows = {&r};
    ASSERT_TRUE(write_receiver_resource_states(store, rows, {}));
    // A resource write does not touch uploads or devices, so the outline stays the same whether it
    // is reused or read again.
    EXPECT_EQ(outline_of(), second);

    // One of the rows the base is merged from, changed alone, is seen as well.
    {
        auto connection = open_receiver_database(store);
        ASSERT_TRUE(connection) << connection.error();
        // This changes a row of upload_state and leaves the base row alone, so a reuse check that
        // looked at the base row only would miss it.
        ASSERT_TRUE(connection->exec("UPDATE upload_state SET payload = replace(payload, '2025-02-02', '2025-02-03')"));
    }
    const std::string changed_upload = outline_of();
    EXPECT_NE(changed_upload.find("upload-1=2025-02-03T00:00:00Z"), std::string::npos) << changed_upload;
    EXPECT_NE(changed_upload.find("phone-2"), std::string::npos) << changed_upload;
    EXPECT_EQ(outline_of(), changed_upload);

    const auto replacement = scratch / "replacement.sqlite3";
    ASSERT_TRUE(write_receiver_database_payload(replacement, base("2025-03-03T00:00:00Z", "phone-3")));
    // The rename puts another file under the same path, while the kept connection still has the
    // old file open. Asking that connection for changes would find none, so the index has to
    // notice that the file itself is a different one.
    fs::rename(replacement, store);
    // The -wal and -shm files found by this name belong to the old store. SQLite looks for them by
    // the database's name and must not join them to the new file.
    fs::remove(fs::path(store).concat("-wal"));
    fs::remove(fs::path(store).concat("-shm"));
    const std::string third = outline_of();
    EXPECT_NE(third.find("upload-1=2025-03-03T00:00:00Z"), std::string::npos) << third;
    EXPECT_NE(third.find("phone-3"), std::string::npos) << third;
}

}  // namespace
}  // namespace kestrova::native_receiver
