// The count of resources being received over all backup spaces, from each space's store or,
// without one, from its legacy index.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "desktop/status/active_uploads.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::desktop {
namespace {

using settings::BackupSpace;
using settings::DesktopSettings;

namespace fs = std::filesystem;
using nlohmann::json;
using kestrova::testing::ScratchFolder;

// 2025-06-01T00:10:00Z.
const std::uint64_t NOW = static_cast<std::uint64_t>(days_from_civil(2025, 6, 1)) * 86400 + 600;

std::chrono::system_clock::time_point clock_at(std::uint64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// The subtraction is done on signed numbers so that a negative age gives a later time: ago(-3600)
// is 01:10:00Z, an hour after NOW, while ago(301) is 00:04:59Z.
std::string ago(std::int64_t seconds) {
    return utc_text_from_unix_seconds(static_cast<std::uint64_t>(static_cast<std::int64_t>(NOW) - seconds));
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, before a
// test goes on to count.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void write_legacy_index(const fs::path& root, const json& resources) {
    write_file(root / ".kestrova" / "receiver-index.json", json{{"resources", resources}}.dump());
}

// A null `received` or `size` leaves its key out of the record, which is how a case asks for an
// absent field. The parameters are json rather than numbers so that a case can also pass a wrong
// type, such as a size of -5 or a time of 12.
json resource(std::string status, json received, json size, json updated_at) {
    json r = {{"status", std::move(status)}, {"updated_at", std::move(updated_at)}};
    if (!received.is_null()) r["received_bytes"] = std::move(received);
    if (!size.is_null()) r["size"] = std::move(size);
    return r;
}

// Ids follow from the list's length before each push: the first space is space-0, the second
// space-1. Paths are stored as given, and a test that needs an odd path changes it afterwards.
DesktopSettings with_spaces(std::initializer_list<fs::path> paths) {
    DesktopSettings settings;
    for (const auto& path : paths) {
        BackupSpace space;
        space.id = "space-" + std::to_string(settings.backup_spaces.size());
        space.path = path.string();
        settings.backup_spaces.push_back(std::move(space));
    }
    return settings;
}

// Counts against the fixed NOW instead of the real clock, so an age of exactly 300 s stays on the
// limit however slowly the test runs.
std::uint64_t count(const DesktopSettings& settings) {
    return active_upload_count_from_settings_at(settings, clock_at(NOW));
}

TEST(ActiveUploadCount, LegacyIndexCountsRecentUnfinishedResources) {
    struct Case {
        const char* name;
        json record;
        std::uint64_t expected;
    };
    // The cases pin three rules. The age limit is inclusive: 300 s counts, 301 s does not.
    // Uploading and verifying need fewer bytes received than the size, with absent received bytes
    // taken as 0 and an absent or invalid size leaving nothing to receive, so 10 of an unknown
    // size gives 0. Committing counts whatever its bytes are, since that work follows the
    // transfer.
    const Case cases[] = {
        {"uploading 299 s ago", resource("uploading", 10, 100, ago(299)), 1},
        {"uploading exactly 300 s ago", resource("uploading", 10, 100, ago(300)), 1},
        {"uploading 301 s ago", resource("uploading", 10, 100, ago(301)), 0},
        {"updated in the future", resource("uploading", 10, 100, ago(-3600)), 1},
        {"committing with every byte", resource("committing", 100, 100, ago(10)), 1},
        {"committing without a size", resource("committing", 100, nullptr, ago(10)), 1},
        {"verifying with every byte", resource("verifying", 100, 100, ago(10)), 0},
        {"verifying with bytes missing", resource("verifying", 99, 100, ago(10)), 1},
        {"uploading with every byte", resource("uploading", 100, 100, ago(10)), 0},
        {"received bytes missing", resource("uploading", nullptr, 100, ago(10)), 1},
        {"size missing", resource("uploading", 10, nullptr, ago(10)), 0},
        {"size not an unsigned integer", resource("uploading", 10, -5, ago(10)), 0},
        {"status with surrounding blanks", resource(" uploading\n", 10, 100, ago(10)), 1},
        {"time with surrounding blanks", resource("uploading", 10, 100, " " + ago(10) + " "), 1},
        {"unparsable time", resource("uploading", 10, 100, "yesterday"), 0},
        {"time not a text", resource("uploading", 10, 100, 12), 0},
        {"finished", resource("completed", 100, 100, ago(10)), 0},
        {"pending", resource("pending", 0, 100, ago(10)), 0},
    };
    // A new folder for each case keeps one index from affecting the next, and a single record in
    // it makes the count the verdict on that record, 0 or 1.
    for (const auto& c : cases) {
        ScratchFolder scratch;
        write_legacy_index(scratch.path(), json{{"r-1", c.record}});
        EXPECT_EQ(count(with_spaces({scratch.path()})), c.expected) << c.name;
    }
}

TEST(ActiveUploadCount, UnreadableLegacyIndexesCountZero) {
    // Each text fails at a different depth: no JSON at all, `resources` as an array, as a string
    // or absent, and a top level that is not an object.
    const std::string texts[] = {
        "not json",
        R"({"resources": []})",
        R"({"resources": "r-1"})",
        R"({"uploads": {}})",
        R"([1, 2])",
    };
    for (const auto& text : texts) {
        ScratchFolder scratch;
        write_file(scratch.path() / ".kestrova" / "receiver-index.json", text);
        EXPECT_EQ(count(with_spaces({scratch.path()})), 0u) << text;
    }
}

TEST(ActiveUploadCount, SumsTheStoreAndLegacySpacesInOrder) {
    ScratchFolder store_space;
    ScratchFolder legacy_space;
    ScratchFolder unplugged;

    native_receiver::NativeReceiverPersist document;
    document.receiver_id = "receiver-0123456789abcdef0123456789abcdef";
    // The id is copied into the record before it is moved into the map key; the other way round
    // the record would hold a moved-from id. The size is fixed at 100, so `received` alone decides
    // whether bytes are outstanding.
    const auto add = [&](std::string id, std::string status, std::uint64_t received, std::string updated_at) {
        native_receiver::NativeResource r;
        r.resource_id = id;
        r.upload_id = "upload-1";
        r.status = std::move(status);
        r.size = 100;
        r.received_bytes = received;
        r.updated_at = std::move(updated_at);
        document.resources.emplace(std::move(id), std::move(r));
    };
    add("moving", "uploading", 50, ago(10));
    // The store's query counts a verifying resource whose bytes are complete.
    add("verifying", "verifying", 100, ago(10));
    // One second over the limit, so the store is expected to give 2 and not 3.
    add("stale", "uploading", 50, ago(301));
    auto text = native_receiver::write_json(document);
    ASSERT_TRUE(text) << text.error();
    auto written = native_receiver::write_receiver_database_payload(
        native_receiver::receiver_store_path(store_space.path()), *text);
    ASSERT_TRUE(written) << written.error();
    // A legacy index beside a store is not read.
    write_legacy_index(store_space.path(), json{{"x", resource("committing", 1, 1, ago(1))}});

    // Three of these count: a is committing, b and c have 1 of 2 bytes. d has both of its bytes
    // and is left out.
    write_legacy_index(legacy_space.path(), json{{"a", resource("committing", 1, 1, ago(1))},
                                                 {"b", resource("uploading", 1, 2, ago(2))},
                                                 {"c", resource("verifying", 1, 2, ago(3))},
                                                 {"d", resource("uploading", 2, 2, ago(3))}});

    EXPECT_EQ(count(with_spaces({store_space.path()})), 2u);
    EXPECT_EQ(count(with_spaces({legacy_space.path()})), 3u);
    // 2 from the store, 0 from the folder that does not exist and 3 from the legacy index make 5:
    // an absent space adds nothing and does not end the sum.
    EXPECT_EQ(count(with_spaces({store_space.path(), unplugged.path() / "gone", legacy_space.path()})), 5u);
    // The path is trimmed before use.
    DesktopSettings padded = with_spaces({legacy_space.path()});
    padded.backup_spaces[0].path = "  " + padded.backup_spaces[0].path + "\t";
    EXPECT_EQ(count(padded), 3u);
    // Counting a legacy space must not leave a store behind. The first test group shows a store
    // takes precedence over the index, so an empty one created here would hide the legacy records.
    EXPECT_FALSE(fs::exists(native_receiver::receiver_store_path(legacy_space.path())));
}

TEST(ActiveUploadCount, NoSpacesBlankPathsAndMissingFoldersCountZero) {
    ScratchFolder scratch;
    EXPECT_EQ(count(DesktopSettings{}), 0u);
    EXPECT_EQ(count(with_spaces({scratch.path() / "unplugged"})), 0u);
    // A space whose drive is away must not have its folder created by a mere count.
    EXPECT_FALSE(fs::exists(scratch.path() / "unplugged"));
    DesktopSettings blank = with_spaces({"x"});
    blank.backup_spaces[0].path = "   ";
    EXPECT_EQ(count(blank), 0u);
    // The variant without a time argument uses an empty folder, so its expected 0 does not depend
    // on when the test runs.
    EXPECT_EQ(active_upload_count_from_settings(with_spaces({scratch.path()})), 0u);
}

}  // namespace
}  // namespace kestrova::desktop
