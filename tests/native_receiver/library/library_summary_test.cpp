// The library summary: the ledger's figures, presence counts and the media import status.

#include "native_receiver/library/library_browse_fixtures.hpp"
#include "native_receiver/library/library_summary.hpp"

namespace kestrova::native_receiver::testing::browse {
namespace {

using nlohmann::json;

class LibrarySummary : public BrowseTest {
protected:
    json summary(std::string_view token = PHONE) {
        const Reply reply = get("/api/v1/library/summary", token);
        EXPECT_EQ(reply.status, 200) << reply.text;
        return reply.body;
    }
    // Without the phones' uploads: a folder nothing was sent to.
    void forget_uploads() { locked()->uploads.clear(); }
};

const json IDLE_IMPORT = {{"cancellation_requested", false}, {"cancelled", false}, {"completed_at", nullptr},
                          {"error", nullptr},   {"hashed_files", 0},    {"imported_bytes", 0},
                          {"imported_files", 0}, {"running", false},    {"scanned_files", 0},
                          {"started_at", nullptr}};

TEST_F(LibrarySummary, EmptyBackupSpaceAnswersZeros) {
    forget_uploads();
    add({});
    const json expected = {
        {"backup_root", folder.path().string()},
        {"database_path", receiver_store_path(folder.path()).string()},
        {"device_count", 0},
        {"device_presence_counts", {{"present", 0}, {"removed", 0}, {"unknown", 0}}},
        {"latest_upload_at", nullptr},
        {"media_counts", {{"other", 0}, {"photo", 0}, {"video", 0}}},
        {"media_discovery", IDLE_IMPORT},
        {"resource_counts", json::object()},
        {"stored_resources", 0},
        {"total_bytes", 0},
        {"total_resources", 0},
        {"verified_bytes", 0},
        {"verified_on_device_bytes", 0},
        {"verified_on_device_resources", 0},
        {"verified_resources", 0}};
    // The phone and the desktop are told the same.
    EXPECT_EQ(summary(), expected) << summary().dump(2);
    EXPECT_EQ(summary(DESKTOP), expected);
}

TEST_F(LibrarySummary, CountsAMixedLibrary) {
    add_import_upload();
    NativeResource video = stored("video", "2024-01-02T00:00:00Z", "2025-01-01T00:00:00Z", 700);
    video.media_type = "video/mp4";
    video.resource_type = "video";
    NativeResource pending = stored("pending", "2024-01-03T00:00:00Z", "2025-01-01T00:00:00Z", 50, "upload-2");
    pending.status = "pending";
    pending.final_path.reset();
    NativeResource other = stored("doc", "2024-01-04T00:00:00Z", "2025-01-01T00:00:00Z", 5);
    other.media_type = "application/pdf";
    other.resource_type = "file";
    add({stored("kept", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", 100),
         stored("gone", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", 200), video, pending, other,
         stored("found", "2024-01-05T00:00:00Z", "2025-01-01T00:00:00Z", 1000, std::string(LEGACY_IMPORT_UPLOAD_ID))},
        {"gone", "found"});
    {
        auto held = locked();
        held->media_import_status.running = true;
        held->media_import_status.scanned_files = 12;
        held->media_import_status.started_at = "2025-04-01T00:00:00Z";
    }

    const json value = summary();
    EXPECT_EQ(value["device_count"], 3);  // phone-1, phone-2 and the folder import
    // The imported file counts as unknown, never as removed, though a cleanup event names it.
    EXPECT_EQ(value["device_presence_counts"], (json{{"present", 4}, {"removed", 1}, {"unknown", 1}}));
    EXPECT_EQ(value["latest_upload_at"], "2025-03-02T10:00:00Z");
    EXPECT_EQ(value["media_counts"], (json{{"other", 1}, {"photo", 4}, {"video", 1}}));
    EXPECT_EQ(value["resource_counts"], (json{{"pending", 1}, {"verified", 5}}));
    EXPECT_EQ(value["stored_resources"], 5);
    EXPECT_EQ(value["total_bytes"], 2055);
    EXPECT_EQ(value["total_resources"], 6);
    EXPECT_EQ(value["verified_bytes"], 2005);
    EXPECT_EQ(value["verified_resources"], 5);
    // kept, video and doc: not imported, not deleted on the phone.
    EXPECT_EQ(value["verified_on_device_resources"], 3);
    EXPECT_EQ(value["verified_on_device_bytes"], 805);
    json import = IDLE_IMPORT;
    import["running"] = true;
    import["scanned_files"] = 12;
    import["started_at"] = "2025-04-01T00:00:00Z";
    EXPECT_EQ(value["media_discovery"], import);

    // A status whose last resource moves on leaves the counts.
    {
        auto held = locked();
        const NativeResource before = *held->resources.find("pending");
        held->resources.find_mutable("pending")->status = "failed";
        held->replace_status_resource(before);
    }
    EXPECT_EQ(summary()["resource_counts"], (json{{"failed", 1}, {"verified", 5}}));
}

TEST_F(LibrarySummary, OnlyImportedMedia) {
    forget_uploads();
    add_import_upload();
    add({stored("found-1", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", 10, std::string(LEGACY_IMPORT_UPLOAD_ID)),
         stored("found-2", "2024-01-02T00:00:00Z", "2025-01-01T00:00:00Z", 20, std::string(LEGACY_IMPORT_UPLOAD_ID))});
    const json value = summary();
    EXPECT_EQ(value["device_count"], 1);
    EXPECT_EQ(value["total_resources"], 2);
    EXPECT_EQ(value["device_presence_counts"], (json{{"present", 0}, {"removed", 0}, {"unknown", 2}}));
    EXPECT_EQ(value["verified_on_device_resources"], 0);
    EXPECT_EQ(value["verified_resources"], 2);
}

TEST_F(LibrarySummary, PresentNeverGoesBelowZero) {
    add({stored("one", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z")});
    locked()->status_ledger.removed_resource_count = 5;
    EXPECT_EQ(summary()["device_presence_counts"], (json{{"present", 0}, {"removed", 5}, {"unknown", 0}}));
}

}  // namespace
}  // namespace kestrova::native_receiver::testing::browse
