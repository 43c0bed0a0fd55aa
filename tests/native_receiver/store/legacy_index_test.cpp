/*
 * Covers the move of a receiver folder from its legacy JSON index files into the SQLite store, and
 * the cases in which it is refused. Tests put files at the fixture's inner and top paths, then go
 * through load_or_migrate_receiver_index, as the receiver does, or through the read and write
 * functions for index JSON, as the desktop does. They check the resulting document or error, the
 * rows in the store and which files remain. A load that fails leaves the legacy file byte for byte
 * as it was, so it can be tried again.
 */
#include "native_receiver/store/legacy_index.hpp"

#include <gtest/gtest.h>

#include "native_receiver/store/legacy_layout.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

// Builds the index text by hand, with ids going in unescaped. The result ends in "}}", closing
// "resources" and then the document; MigrationIsOneTransaction relies on those two characters to
// insert another resource.
std::string legacy_document(std::string_view receiver_id, const std::vector<std::string>& ids = {}) {
    std::string out = fmt::format(R"({{"receiver_id":"{}","extra_key":true,"resources":{{)", receiver_id);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += '"' + ids[i] + "\":" + write_json(resource(ids[i]));
    }
    return out + "}}";
}

class LegacyIndex : public ::testing::Test {
protected:
    ScratchFolder scratch;
    // The three paths below are built from root, so it has to be declared ahead of them.
    fs::path root = scratch / "space";
    fs::path store = receiver_store_path(root);
    fs::path inner = root / ".kestrova/receiver-index.json";
    fs::path top = root / "kestrova_native_index.json";

    // Creates only the root, not .kestrova, so tests can tell whether a call created that folder.
    void SetUp() override { fs::create_directories(root); }
};

TEST_F(LegacyIndex, FirstCandidateIsMigratedAndBothAreDeleted) {
    write_file(inner, legacy_document("receiver-inner", {"r1", "r2"}));
    // Parsing this text would make the load fail, so a successful load shows that it was passed
    // over.
    write_file(top, "{ damaged, never read");
    // Has to be asked before the load, which deletes both files.
    EXPECT_EQ(find_legacy_receiver_index(root), inner);

    auto document = load_or_migrate_receiver_index(root);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->receiver_id, "receiver-inner");
    EXPECT_EQ(document->resources.size(), 2u);
    EXPECT_FALSE(fs::exists(inner));
    EXPECT_FALSE(fs::exists(top));
    EXPECT_EQ(query_rows(store, "SELECT resource_id FROM resource_state ORDER BY 1"),
              (std::vector<std::string>{"r1", "r2"}));

    // Loaded again from the store alone, with the same content.
    auto again = load_or_migrate_receiver_index(root);
    ASSERT_TRUE(again) << again.error();
    // Both legacy files are gone by now, so equality means that the rows hold everything the first
    // load returned.
    EXPECT_EQ(*again, *document);
}

TEST_F(LegacyIndex, StoreWithBaseRowWinsAndLegacyIsDeletedUnread) {
    ASSERT_TRUE(write_receiver_database_payload(store, legacy_document("receiver-store", {"r1"})));
    write_file(top, "{ damaged, never read");
    auto document = load_or_migrate_receiver_index(root);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->receiver_id, "receiver-store");
    EXPECT_EQ(document->resources.at("r1"), resource("r1"));
    EXPECT_FALSE(fs::exists(top));
}

// A store from before such names were kept may record a photo under the legacy index's name:
// that file is no leftover of a migration, and neither loading nor the desktop's write deletes
// it (the legacy index inside .kestrova still goes).
TEST_F(LegacyIndex, APhotoTheStoreRecordsUnderTheLegacyIndexNameIsKept) {
    NativeResource photo = resource("r1");
    photo.status = "verified";
    // The recorded path is what marks the file at top as a photo and not as an index.
    photo.final_path = top.string();
    const std::string text = fmt::format(R"({{"receiver_id":"receiver-store","resources":{{"r1":{}}}}})", write_json(photo));
    ASSERT_TRUE(write_receiver_database_payload(store, text));
    write_file(top, "photo bytes");
    write_file(inner, "{ damaged, never read");

    auto document = load_or_migrate_receiver_index(root);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->resources.at("r1").final_path, top.string());
    EXPECT_EQ(file_bytes(top), "photo bytes");
    EXPECT_FALSE(fs::exists(inner));

    // The text written still records the photo, so the desktop's cleanup has to spare it as well.
    ASSERT_TRUE(write_receiver_index_json(root, text));
    EXPECT_EQ(file_bytes(top), "photo bytes");
}

TEST_F(LegacyIndex, NothingAtAllIsAFreshReceiverWithoutAStore) {
    auto document = load_or_migrate_receiver_index(root);
    ASSERT_TRUE(document) << document.error();
    // With neither store nor legacy index, the load returns a default document and writes nothing
    // to disk.
    EXPECT_EQ(*document, NativeReceiverPersist{});
    EXPECT_FALSE(fs::exists(root / ".kestrova"));
}

TEST_F(LegacyIndex, StoreWithoutBaseRowTakesTheLegacyIndexOrIsRefused) {
    ASSERT_TRUE(read_receiver_database_payload(store));  // creates an empty store
    // Unlike an absent store, one without a base row is an error: starting afresh would hide lost
    // state. Once a legacy index is there, as below, the same store accepts it.
    EXPECT_EQ(error_of(load_or_migrate_receiver_index(root)),
              "receiver index database has no committed state; refusing to create a new receiver");

    write_file(top, legacy_document("receiver-top"));
    auto document = load_or_migrate_receiver_index(root);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->receiver_id, "receiver-top");
    EXPECT_FALSE(fs::exists(top));
}

TEST_F(LegacyIndex, DamagedLegacyIndexFailsAndCreatesNoStore) {
    // The {} takes the path, and only the start of the message is compared, so the parser's own
    // wording stays free. The last text holds byte 0xFF, which is never valid in UTF-8, so it
    // fails as a read error before any parsing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"receiver_id\":", "receiver index at {} is damaged and was not replaced: "},
        {R"({"devices":[1]})", "receiver index at {} is damaged and was not replaced: invalid type"},
        {"{} trailing", "receiver index at {} is damaged and was not replaced: trailing characters"},
        {"{\"receiver_id\":\"\xff\"}", "unable to read receiver index at {}: stream did not contain valid UTF-8"},
    };
    // The cases share one folder. That works because each failed load leaves no store behind,
    // which would otherwise change the outcome of the next case.
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        write_file(top, text);
        auto document = load_or_migrate_receiver_index(root);
        ASSERT_FALSE(document);
        EXPECT_TRUE(document.error().starts_with(fmt::format(fmt::runtime(error), top.string()))) << document.error();
        EXPECT_FALSE(fs::exists(store));
        EXPECT_EQ(file_bytes(top), text);
    }
}

// The legacy resources and the base go into the store together or not at all.
TEST_F(LegacyIndex, MigrationIsOneTransaction) {
    auto huge = resource("r2");
    // This is 2^64 - 1, while an SQLite INTEGER ends at 2^63 - 1 (9223372036854775807). r1 would
    // fit by itself, so the failure on r2 has to take r1 back too.
    huge.size = 18446744073709551615ULL;
    std::string text = legacy_document("receiver-top", {"r1"});
    // Two characters before the end is just inside the closing brace of "resources", after r1.
    text.insert(text.size() - 2, ",\"r2\":" + write_json(huge));
    write_file(top, text);
    EXPECT_EQ(error_of(load_or_migrate_receiver_index(root)), "receiver resource size exceeds SQLite INTEGER range");
    // Counts cannot be negative, so a sum of 0 means that both tables are empty.
    EXPECT_EQ(query_one(store, "SELECT (SELECT count(*) FROM receiver_state) + (SELECT count(*) FROM resource_state)"),
              "0");
    EXPECT_EQ(file_bytes(top), text);
}

TEST_F(LegacyIndex, WholeLegacyLayoutMoves) {
    write_file(inner, legacy_document("receiver-inner", {"r1"}));
    write_file(top, legacy_document("receiver-top"));
    // Both log folders hold a receiver.log, to force a name clash: the newer file keeps its name
    // and the old one becomes receiver-migrated-1.log.
    write_file(root / ".kestrova_logs/receiver.log", "old log");
    write_file(root / ".kestrova/logs/receiver.log", "new log");
    write_file(root / ".kestrova_tmp/upload-1/r1", "partial");
    write_file(root / "DeviceInfos.md", "# Devices");

    auto document = load_or_migrate_receiver_index(root);
    ASSERT_TRUE(document) << document.error();
    // The load deals with the index files only; this call moves logs, partial uploads and
    // DeviceInfos.md. It needs the resource records, so it comes second.
    migrate_legacy_metadata(root, NativeResourceRecords::from_map(document->resources));

    EXPECT_EQ(document->receiver_id, "receiver-inner");
    EXPECT_EQ(file_bytes(root / ".kestrova/logs/receiver.log"), "new log");
    EXPECT_EQ(file_bytes(root / ".kestrova/logs/receiver-migrated-1.log"), "old log");
    EXPECT_EQ(file_bytes(root / ".kestrova/tmp/upload-1/r1"), "partial");
    EXPECT_EQ(file_bytes(root / ".kestrova/DeviceInfos.md"), "# Devices");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
    // One entry left in the root proves that the old log and tmp folders are gone too, not just
    // emptied.
    EXPECT_EQ(left, std::vector<std::string>{".kestrova"});

    // A second load finds nothing to do and changes nothing.
    auto again = load_or_migrate_receiver_index(root);
    ASSERT_TRUE(again) << again.error();
    migrate_legacy_metadata(root, NativeResourceRecords::from_map(again->resources));
    EXPECT_EQ(*again, *document);
    EXPECT_FALSE(fs::exists(root / ".kestrova/logs/receiver-migrated-2.log"));
}

TEST_F(LegacyIndex, DesktopReadsLegacyTextUnchangedAndWritesIntoTheStore) {
    // The space after the comma, the unknown key and the final newline would not all survive
    // parsing and writing again, so an exact match shows that the text is passed through.
    const std::string text = "{\"receiver_id\":\"receiver-top\",\"unknown\":[1, 2]}\n";
    write_file(top, text);
    auto read = read_receiver_index_json(root);
    ASSERT_TRUE(read && *read) << error_of(read);
    EXPECT_EQ(**read, text);
    EXPECT_FALSE(fs::exists(root / ".kestrova"));

    ASSERT_TRUE(write_receiver_index_json(root, legacy_document("receiver-edited", {"r1"})));
    EXPECT_FALSE(fs::exists(top));
    auto stored = read_receiver_index_json(root);
    ASSERT_TRUE(stored && *stored) << error_of(stored);
    // Text from the store comes back compact and with sorted keys, as dump() writes it, not as it
    // was handed in. extra_key is still part of it.
    EXPECT_EQ(**stored, nlohmann::json::parse(legacy_document("receiver-edited", {"r1"})).dump());
}

TEST_F(LegacyIndex, DesktopWriteRefusesWhatTheReceiverCouldNotLoad) {
    ASSERT_TRUE(write_receiver_index_json(root, legacy_document("receiver-1")));
    const auto before = query_one(store, "SELECT payload FROM receiver_state");
    const std::string prefix = fmt::format("receiver index at {} is damaged and was not replaced: ", store.string());
    // Only the first text is broken JSON. The other two parse, but their device and resource lack
    // fields, so the write checks the content against the receiver's types and not just the
    // syntax.
    for (const std::string text : {"not json", R"({"devices":{"d":{}}})", R"({"resources":{"r1":{"size":1}}})"}) {
        SCOPED_TRACE(text);
        auto written = write_receiver_index_json(root, text);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().starts_with(prefix)) << written.error();
        // A refused write must leave the committed base row untouched.
        EXPECT_EQ(query_one(store, "SELECT payload FROM receiver_state"), before);
    }
}

TEST_F(LegacyIndex, DesktopReadOfAStoreWithoutBaseRowIsAnError) {
    // Dereferences the result, not the optional inside: finding nothing is a success with an empty
    // value, whereas the store without a base row below is an error.
    EXPECT_FALSE(*read_receiver_index_json(root));  // neither store nor legacy index
    ASSERT_TRUE(read_receiver_database_payload(store));
    EXPECT_EQ(error_of(read_receiver_index_json(root)),
              "receiver index database has no committed state; refusing to treat it as empty");
}

// Contrast with the desktop write above: a top-level array or a number for "devices" passes here.
TEST(ValidateReceiverIndexJson, OnlyTheSyntaxCounts) {
    EXPECT_TRUE(validate_receiver_index_json("[1, 2]", "/x"));
    EXPECT_TRUE(validate_receiver_index_json(R"({"devices": 5})", "/x"));
    // The path's invalid byte 0xFF shows up as U+FFFD, which keeps the message valid UTF-8.
    EXPECT_TRUE(error_of(validate_receiver_index_json("[1, 2", "/x\xff"))
                    .starts_with("receiver index at /x\uFFFD is damaged and was not replaced: "));
}

}  // namespace
}  // namespace kestrova::native_receiver
