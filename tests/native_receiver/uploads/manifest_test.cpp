// The manifest route: validation of every refusing member, the records and answer of an accepted
// manifest, reuse of stored copies (live ones and files of removed resources), the capacity
// check with its 2 GiB reserve, and the undo of a manifest whose save fails.

#include <cerrno>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "native_receiver/uploads/upload_fixtures.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using nlohmann::json;
namespace fs = std::filesystem;

// This is 2 * 1024^3, written as a literal, so the sums and messages expected below do not move
// along with a constant of the receiver.
constexpr std::uint64_t RESERVE = 2147483648ULL;

// Counts the direct entries only, not what lies in subfolders. A folder that cannot be opened
// gives an end iterator and so counts as 0, which means a count of 0 does not prove that the
// folder exists; a test that cares about that has to check it separately.
std::size_t entries_in(const fs::path& folder) {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

class Manifest : public UploadTest {
protected:
    // Nothing of a refused manifest may be left in memory, in the store or on disk.
    void expect_nothing_recorded(const std::vector<std::string>& rows_before) {
        {
            // The inner scope gives the receiver state back before the store and the staging
            // folder are read.
            auto held = locked();
            EXPECT_TRUE(held->uploads.empty());
            EXPECT_TRUE(held->resources.empty());
        }
        EXPECT_EQ(resource_rows(root()), rows_before);
        EXPECT_EQ(entries_in(staging()), 0u);
    }

    // The phone deleted its copy of the resource: a cleanup event names it.
    void remove_on_phone(const std::string& resource_id) {
        // The event goes straight into memory, past any route, so the status ledger must be
        // rebuilt by hand or it would still describe the resource as present. Nothing is saved
        // here: a test that needs the removal in the store calls save() itself.
        auto held = locked();
        NativeCleanupEvent event;
        event.cleanup_event_id = "cleanup-1";
        event.device_id = "phone-1";
        event.resource_ids = {resource_id};
        held->cleanup_events.push_back(event);
        held->rebuild_status_ledger();
    }
};

// One way to spoil a manifest that is otherwise valid. The change is applied to a body with the
// entries "r-1" and "r-2", and message is the exact error text expected, so a refusal for another
// reason fails the case even when its status is the same.
struct Refusal {
    const char* name;
    std::function<void(json&)> change;
    int status;
    std::string message;
};

TEST_F(Manifest, EveryRefusingMemberAnswersItsStatusAndRecordsNothing) {
    const std::string a = content(10);
    const std::string b = content(20, 'b');
    // Each entry gets its own id and its own length, so a list of 1001 breaks no rule except the
    // one on the count.
    const auto many = [](std::size_t count) {
        json entries = json::array();
        for (std::size_t i = 0; i < count; ++i) entries.push_back(entry(fmt::format("r-{}", i), content(i + 1)));
        return entries;
    };
    // The statuses fall into four groups: 400 for a malformed member, 403 for the device id of
    // another phone, 409 for a duplicate within the manifest and 413 for too many entries.
    const std::vector<Refusal> cases = {
        {"device id missing", [](json& m) { m.erase("device_id"); }, 400, "device_id is invalid"},
        {"device id with a blank inside", [](json& m) { m["device_id"] = "phone 1"; }, 400, "device_id is invalid"},
        {"device id of another phone", [](json& m) { m["device_id"] = "phone-2"; }, 403,
         "manifest device_id does not match paired device token"},
        {"resources missing", [](json& m) { m.erase("resources"); }, 400, "manifest.resources is required"},
        {"resources empty", [](json& m) { m["resources"] = json::array(); }, 400, "manifest.resources is required"},
        {"resources not an array", [](json& m) { m["resources"] = "r"; }, 400, "manifest.resources is required"},
        {"1001 resources", [&](json& m) { m["resources"] = many(1001); }, 413, "manifest contains too many resources"},
        {"entry not an object", [](json& m) { m["resources"][1] = 7; }, 400, "resource_id is invalid"},
        {"resource id missing", [](json& m) { m["resources"][0].erase("resource_id"); }, 400, "resource_id is invalid"},
        {"resource id with a slash", [](json& m) { m["resources"][0]["resource_id"] = "a/b"; }, 400,
         "resource_id is invalid"},
        {"resource id .", [](json& m) { m["resources"][0]["resource_id"] = "."; }, 400, "resource_id is invalid"},
        {"resource id ..", [](json& m) { m["resources"][0]["resource_id"] = " .. "; }, 400, "resource_id is invalid"},
        {"resource id twice", [](json& m) { m["resources"][1]["resource_id"] = "r-1"; }, 409,
         "manifest contains a duplicate resource_id"},
        {"size 0", [](json& m) { m["resources"][0]["size"] = 0; }, 400, "resource size is invalid"},
        {"size -1", [](json& m) { m["resources"][0]["size"] = -1; }, 400, "resource size is invalid"},
        {"size 1.5", [](json& m) { m["resources"][0]["size"] = 1.5; }, 400, "resource size is invalid"},
        {"size 5.0", [](json& m) { m["resources"][0]["size"] = 5.0; }, 400, "resource size is invalid"},
        {"size as text", [](json& m) { m["resources"][0]["size"] = "10"; }, 400, "resource size is invalid"},
        {"size missing", [](json& m) { m["resources"][0].erase("size"); }, 400, "resource size is invalid"},
        {"sha256 of 63 digits", [](json& m) { m["resources"][0]["sha256"] = std::string(63, 'a'); }, 400,
         "resource sha256 is invalid"},
        {"sha256 of 65 digits", [](json& m) { m["resources"][0]["sha256"] = std::string(65, 'a'); }, 400,
         "resource sha256 is invalid"},
        {"sha256 with a g", [](json& m) { m["resources"][0]["sha256"] = "g" + std::string(63, 'a'); }, 400,
         "resource sha256 is invalid"},
        {"same logical identity twice",
         [&](json& m) {
             // The second entry keeps its own resource_id but gets the content and the asset id of
             // the first. It therefore passes the check for duplicate ids and is caught by the one
             // on logical identity, which has a message of its own.
             m["resources"][1] = entry("r-2", a);
             m["resources"][1]["asset_id"] = "asset-r-1";
         },
         409, "manifest contains a duplicate logical resource identity"},
        // Entries are checked in order, each one whole before the next.
        {"bad size before a later bad id",
         [](json& m) {
             m["resources"][0]["size"] = 0;
             m["resources"][1]["resource_id"] = "";
         },
         400, "resource size is invalid"},
        {"bad id before its own bad size",
         [](json& m) {
             m["resources"][0]["resource_id"] = "";
             m["resources"][0]["size"] = 0;
         },
         400, "resource_id is invalid"},
    };
    // Taken once for the whole table. The cases share one receiver without a reset, which works
    // only because a refused manifest leaves nothing behind; a record left by one case would also
    // show up in the cases after it.
    const auto rows_before = resource_rows(root());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the change alters the body in place.
        json body = manifest(json::array({entry("r-1", a), entry("r-2", b)}));
        c.change(body);
        const Answer answer = send_manifest(body);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        EXPECT_EQ(answer.error(), c.message);
        // These refusals carry only a text. The capacity refusal further down is one that also has
        // an error code.
        EXPECT_FALSE(answer.error_code());
        expect_nothing_recorded(rows_before);
    }
}

TEST_F(Manifest, BearerTokenComesBeforeTheBody) {
    // Both the token and the body are bad here. The 401 shows that the token is judged first,
    // since a body parsed earlier would have been refused for its JSON.
    const Answer answer = request("POST", "/api/v1/manifest", "{not json", "ks2-unknown");
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.error(), "authorization token is required");
}

// The accepted side of the limit whose refused side is the case with 1001 entries above.
TEST_F(Manifest, ThousandEntriesAreAccepted) {
    json entries = json::array();
    for (int i = 0; i < 1000; ++i) entries.push_back(entry(fmt::format("r-{}", i), content(static_cast<std::size_t>(i) + 1)));
    const Answer answer = send_manifest(manifest(entries));
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["resources"].size(), 1000u);
    // The sizes run from 1 to 1000, so their sum is 1000 * 1001 / 2 = 500500.
    EXPECT_EQ(answer.body["remaining_bytes_reserved"], 500500);
}

TEST_F(Manifest, AcceptedManifestRecordsPendingResourcesAndAnswersWhatToSend) {
    // Only the last path component is kept, "IMG: 1?.HEIC", and its colon and question mark each
    // become "_", which gives the "IMG_ 1_.HEIC" of the answer.
    json rich = entry("r-1", content(10), "DCIM/100APPLE/IMG: 1?.HEIC");
    rich["sha256"] = sha256_hex(content(10));
    // The digest is sent in upper case and is expected in lower case in the record, so later
    // comparisons with a computed digest do not depend on how the phone writes it.
    for (auto& c : rich["sha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
    // " B" is trimmed to "B", the second "B" is a duplicate, and the empty title and the number
    // are dropped. What remains is "B" and "a", in byte order, where upper case comes before lower
    // case.
    rich["album_titles"] = json::array({" B", "a", "B", "", 7});
    // Optional members that do not fit are dropped without refusing the manifest. Latitude 90 lies
    // on its limit and stays, longitude 180.5 is out of range, a year sent as a number is not
    // taken while a month sent as text is, and "yes" does not count as true for hidden.
    rich["location_latitude"] = 90;
    rich["location_longitude"] = 180.5;
    rich["captured_year"] = 2024;
    rich["captured_month"] = "07";
    rich["favorite"] = true;
    rich["hidden"] = "yes";
    rich.erase("media_type");
    json body = manifest(json::array({rich, entry("r-2", content(20, 'b'), "")}));
    // Blanks around the device id are trimmed before it is compared with the paired phone, unlike
    // a blank inside, which is refused. A device name of blanks only falls back to the default
    // name checked below.
    body["device_id"] = "  phone-1 ";
    body["device_name"] = "  ";

    const Answer answer = send_manifest(body);
    ASSERT_EQ(answer.status, 200) << answer.text;
    const std::string upload_id = answer.body["upload_id"];
    // The prefix has 7 characters, so a length of 39 leaves 32 for the part that tells uploads
    // apart.
    EXPECT_TRUE(upload_id.starts_with("upload-") && upload_id.size() == 39) << upload_id;
    // The answer is compared as a whole, so a member added to it or taken from it fails here. The
    // bytes reserved are 10 + 20 = 30.
    const json expected = {
        {"chunk_size", 16777216},
        {"remaining_bytes_reserved", 30},
        {"resources", json::array({{{"filename", "IMG_ 1_.HEIC"}, {"received_bytes", 0}, {"resource_id", "r-1"},
                                    {"size", 10}, {"status", "pending"}},
                                   {{"filename", "resource.bin"}, {"received_bytes", 0}, {"resource_id", "r-2"},
                                    {"size", 20}, {"status", "pending"}}})},
        {"storage_safety_reserve_bytes", RESERVE},
        {"upload_id", upload_id}};
    EXPECT_EQ(answer.body, expected);

    const NativeResource r1 = record("r-1");
    EXPECT_EQ(r1.status, "pending");
    EXPECT_EQ(r1.sha256, sha256_hex(content(10)));
    EXPECT_EQ(r1.media_type, "unknown");
    EXPECT_EQ(r1.album_titles, (std::vector<std::string>{"B", "a"}));
    EXPECT_EQ(r1.location_latitude, 90.0);
    EXPECT_FALSE(r1.location_longitude);
    EXPECT_FALSE(r1.captured_year);
    EXPECT_EQ(r1.captured_month, "07");
    EXPECT_TRUE(r1.favorite);
    EXPECT_FALSE(r1.hidden);
    // The path is fixed when the manifest is accepted, but no file is created yet: the upload's
    // folder exists and is empty until a chunk arrives.
    EXPECT_EQ(r1.temp_path, (staging() / upload_id / "r-1").string());
    {
        auto held = locked();
        const NativeUpload& upload = held->uploads.at(upload_id);
        EXPECT_EQ(upload.device_id, "phone-1");
        EXPECT_EQ(upload.device_name, "Kestrova iPhone");
        EXPECT_EQ(upload.created_at, "2024-02-03T04:05:06Z");
    }
    EXPECT_TRUE(fs::is_directory(staging() / upload_id));
    EXPECT_EQ(entries_in(staging() / upload_id), 0u);
    // The searched text stops at "save_elapsed_ms=" because the duration after it differs from run
    // to run.
    EXPECT_NE(receiver_log().find(fmt::format(
                  "create_upload accepted upload_id={} device_id=phone-1 device_name=Kestrova iPhone accepted_resources=2 "
                  "total_bytes=30 outstanding_before=0 available_bytes=1099511627776 safety_reserve_bytes=2147483648 "
                  "chunk_size=16777216 save_elapsed_ms=",
                  upload_id)),
              std::string::npos)
        << receiver_log();
    expect_ledger_consistent();

    // Saved: a restart finds the same records.
    load();
    // The whole record is compared, so a field that the store does not write or read back fails
    // here.
    EXPECT_EQ(record("r-1"), r1);
    EXPECT_TRUE(locked()->uploads.contains(upload_id));
}

TEST_F(Manifest, SecondManifestOfStoredContentReusesItAndRecordsNothing) {
    const std::string bytes = content(100);
    const std::string first_upload = upload_whole("r-1", bytes);
    ASSERT_EQ(finish(first_upload, "r-1").status, 200);
    const auto rows = resource_rows(root());
    // Counted, not assumed to be 0, since the finished first upload may have left something in the
    // staging folder.
    const auto staging_entries = entries_in(staging());

    // A new resource id for the same asset and content: the stored one answers for it.
    const Answer answer = send_manifest(manifest(json::array({[&] {
        json again = entry("r-9", bytes);
        // Asset id and content together identify the stored copy. Without this line "r-9" would
        // count as a different asset and would not be answered by the verified "r-1".
        again["asset_id"] = "asset-r-1";
        return again;
    }()})));
    ASSERT_EQ(answer.status, 200) << answer.text;
    const NativeResource stored = record("r-1");
    // The answer carries two ids: the one the phone asked for, "r-9", and the stored record that
    // stands for it, "r-1", along with the upload that record came from.
    const json reused = {{"cleanup_safe", true},     {"filename", "IMG_0001.HEIC"},
                         {"final_path", *stored.final_path},
                         {"received_bytes", 100},    {"requested_resource_id", "r-9"},
                         {"resource_id", "r-1"},     {"reused", true},
                         {"sha256", stored.sha256},  {"size", 100},
                         {"status", "verified"},     {"upload_id", first_upload}};
    EXPECT_EQ(answer.body["resources"], json::array({reused}));
    EXPECT_EQ(answer.body["remaining_bytes_reserved"], 0);
    EXPECT_EQ(resource_rows(root()), rows);
    EXPECT_EQ(entries_in(staging()), staging_entries);
    EXPECT_EQ(locked()->uploads.size(), 1u);
    EXPECT_NE(receiver_log().find("create_upload reused_only upload_id=" + answer.body["upload_id"].get<std::string>() +
                                  " device_id=phone-1 device_name=Alice's iPhone reused_resources=1 total_elapsed_ms="),
              std::string::npos);
    // The manifest still gets an upload id of its own in the answer and the log, but no upload is
    // recorded under it, so asking for its status gives 404.
    EXPECT_EQ(status(answer.body["upload_id"].get<std::string>()).status, 404);

    // Once the stored file is gone it is no copy any more: the entry is sent again, and under the
    // stored record's own id it is refused.
    fs::remove(*stored.final_path);
    json same_id = entry("r-1", bytes);
    EXPECT_EQ(send_manifest(manifest(json::array({same_id}))).error(),
              "resource_id already belongs to an existing upload");
    // The record of "r-1" still holds the same asset and content, yet this entry is accepted. The
    // duplicate check on logical identity compares the entries of one manifest with each other,
    // not with stored records whose file is gone.
    json new_id = entry("r-9", bytes);
    new_id["asset_id"] = "asset-r-1";
    const Answer resent = send_manifest(manifest(json::array({new_id})));
    ASSERT_EQ(resent.status, 200) << resent.text;
    EXPECT_EQ(resent.body["resources"][0]["status"], "pending");
}

TEST_F(Manifest, FileOfARemovedResourceIsTakenOverOnce) {
    const std::string bytes = content(64);
    const std::string first_upload = upload_whole("r-1", bytes);
    ASSERT_EQ(finish(first_upload, "r-1").status, 200);
    remove_on_phone("r-1");
    // Copied after the removal, so the paths and the digest expected of the new record can be
    // compared with those of the old one.
    const NativeResource removed = record("r-1");

    // Two entries of that content under other assets: the first takes the file over.
    json first = entry("r-2", bytes);
    json second = entry("r-3", bytes);
    second["asset_id"] = "asset-other";
    const Answer answer = send_manifest(manifest(json::array({first, second})));
    ASSERT_EQ(answer.status, 200) << answer.text;
    const std::string upload_id = answer.body["upload_id"];
    // Unlike the plain reuse above, a take-over creates a new record. Therefore resource_id equals
    // the requested id, upload_id is that of the new manifest, and an extra member says that the
    // storage came from a removed resource.
    const json taken = {{"cleanup_safe", true},        {"filename", "IMG_0001.HEIC"},
                        {"final_path", *removed.final_path},
                        {"received_bytes", 64},        {"requested_resource_id", "r-2"},
                        {"resource_id", "r-2"},        {"reused", true},
                        {"sha256", removed.sha256},    {"size", 64},
                        {"status", "verified"},        {"storage_reused_from_removed_resource", true},
                        {"upload_id", upload_id}};
    EXPECT_EQ(answer.body["resources"][0], taken);
    EXPECT_EQ(answer.body["resources"][1]["status"], "pending");
    // Only the second entry is owed. Its content equals that of the first, but one removed file
    // can back only one new record, so its 64 bytes must still be sent.
    EXPECT_EQ(answer.body["remaining_bytes_reserved"], 64);

    const NativeResource r2 = record("r-2");
    EXPECT_EQ(r2.status, "verified");
    EXPECT_EQ(r2.received_bytes, 64u);
    EXPECT_EQ(r2.final_path, removed.final_path);
    EXPECT_EQ(r2.storage_relative_path, removed.storage_relative_path);
    // The record is created already verified, so its start and its last update are the same
    // moment. The next line checks the same for the speed sample, which is in milliseconds while
    // the save time is in seconds.
    EXPECT_EQ(r2.started_at, r2.updated_at);
    EXPECT_EQ(r2.speed_sample_at_unix_ms, r2.last_saved_at_unix * 1000);
    expect_ledger_consistent();
}

TEST_F(Manifest, OnlyTakenOverEntriesStillNeedRoomForWhatIsOwed) {
    const std::string bytes = content(64);
    const std::string first_upload = upload_whole("r-1", bytes);
    ASSERT_EQ(finish(first_upload, "r-1").status, 200);
    {
        auto held = locked();
        NativeCleanupEvent event;
        event.device_id = "phone-1";
        event.resource_ids = {"r-1"};
        held->cleanup_events.push_back(event);
        held->rebuild_status_ledger();
    }
    ASSERT_EQ(send_manifest(manifest(json::array({entry("r-5", content(1000, 'z'))}))).status, 200);  // owes 1000
    // The new entry needs no bytes, but the 1000 owed to "r-5" and the reserve must still fit.
    // With RESERVE + 999 one byte is lacking, and with RESERVE + 1000 it fits exactly. The refusal
    // records nothing, so "r-2" can be sent again under the same id.
    available = RESERVE + 999;
    const Answer refused = send_manifest(manifest(json::array({entry("r-2", bytes)})));
    EXPECT_EQ(refused.status, 507) << refused.text;
    available = RESERVE + 1000;
    const Answer accepted = send_manifest(manifest(json::array({entry("r-2", bytes)})));
    ASSERT_EQ(accepted.status, 200) << accepted.text;
    // This figure covers only the bytes of the manifest being answered; the 1000 bytes of the
    // other upload are not in it.
    EXPECT_EQ(accepted.body["remaining_bytes_reserved"], 0);
    // No staging folder for an upload with nothing to send.
    EXPECT_FALSE(fs::exists(staging() / accepted.body["upload_id"].get<std::string>()));
    EXPECT_EQ(record("r-2").status, "verified");
}

TEST_F(Manifest, CapacityCheckCountsOutstandingBytesAndTheReserve) {
    available = RESERVE + 1;
    ASSERT_EQ(send_manifest(manifest(json::array({entry("r-1", "x")}))).status, 200);  // exactly enough
    const auto rows = resource_rows(root());

    // The byte of "r-1" was accepted but has not arrived, so it still counts: reserve 2147483648 +
    // 1 outstanding + 1 new = 2147483650, one more than is available.
    const Answer full = send_manifest(manifest(json::array({entry("r-2", "y")})));
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.error(),
              "backup space needs 2147483650 bytes available for pending transfers and its safety reserve, but only "
              "2147483649 bytes are available");
    EXPECT_EQ(full.error_code(), "insufficient_storage");
    EXPECT_EQ(locked()->uploads.size(), 1u);
    EXPECT_EQ(resource_rows(root()), rows);

    json huge = entry("r-3", "z");
    // The declared size is what counts, as no content has been sent yet. Together with the 1 byte
    // of the other entry, a plain 64-bit sum would wrap to 0 and look as if it fitted. Alone the
    // entry still fits the type, but adding the outstanding byte and the reserve overflows, and
    // the answer is the same.
    huge["size"] = UINT64_MAX;
    json one = entry("r-4", "w");
    EXPECT_EQ(send_manifest(manifest(json::array({huge, one}))).error(), "manifest byte total is too large");
    EXPECT_EQ(send_manifest(manifest(json::array({huge}))).error(), "manifest byte total is too large");

    // Replaces the probe until the end of the test. A probe that fails gives a 500 with the
    // system's error text, so unknown space is taken neither as enough nor as a 507.
    uploads::ScopedAvailableBytesProbe broken(
        [](const fs::path&) -> IoResult<std::uint64_t> { return io_fail(IoError::from_errno(EIO)); });
    const Answer unreadable = send_manifest(manifest(json::array({entry("r-2", "y")})));
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(unreadable.error(), "unable to check backup capacity: Input/output error (os error 5)");
    EXPECT_EQ(resource_rows(root()), rows);
}

TEST_F(Manifest, MissingStagingFolderRefusesTheManifest) {
    // Removes the parent of the upload folders. The receiver does not create it again on the way,
    // so making the upload's own folder fails and the manifest is refused without an upload in
    // memory.
    fs::remove_all(staging());
    const Answer answer = send_manifest(manifest(json::array({entry("r-1", "x")})));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.error(), "unable to create upload staging directory: No such file or directory (os error 2)");
    EXPECT_TRUE(locked()->uploads.empty());
}

TEST_F(Manifest, FailedSaveUndoesTheManifestAndPutsBackARecordItReplaced) {
    const std::string bytes = content(64);
    const std::string first_upload = upload_whole("r-1", bytes);
    ASSERT_EQ(finish(first_upload, "r-1").status, 200);
    {
        auto held = locked();
        NativeCleanupEvent event;
        event.device_id = "phone-1";
        event.resource_ids = {"r-1"};
        held->cleanup_events.push_back(event);
        held->rebuild_status_ledger();
        // Saves the removal while writing still works, so memory and store agree before the
        // failing request.
        ASSERT_TRUE(held->save());
    }
    const NativeResource before = record("r-1");
    const auto rows = resource_rows(root());
    const auto staging_entries = entries_in(staging());

    // The removed r-1 sent again under its own id for another asset takes its own file over,
    // replacing its record; a second entry is new.
    json again = entry("r-1", bytes);
    again["asset_id"] = "asset-again";
    // Declared outside the block so that the answer outlives the fault, which must end before the
    // checks below.
    Answer answer;
    {
        // Being sticky, the fault hits every write from the first one on, so a second attempt to
        // save would fail as well.
        sys::FaultScope failing_store(sys::Op::write, 1, EIO, /*sticky=*/true);
        answer = send_manifest(manifest(json::array({again, entry("r-2", content(5))})));
    }
    EXPECT_EQ(answer.status, 500) << answer.text;
    EXPECT_TRUE(answer.error().starts_with("unable to persist upload manifest: ")) << answer.error();
    {
        auto held = locked();
        EXPECT_EQ(held->uploads.size(), 1u);
        EXPECT_FALSE(held->resources.contains("r-2"));
        ASSERT_TRUE(held->resources.contains("r-1"));
        // Erasing the new record would not be enough. The one it replaced must come back with
        // every field unchanged, including its upload and its stored file.
        EXPECT_EQ(*held->resources.find("r-1"), before);
    }
    expect_ledger_consistent();
    EXPECT_EQ(resource_rows(root()), rows);
    // A folder made for the bytes of "r-2" would raise this count, so the undo has to cover the
    // disk too.
    EXPECT_EQ(entries_in(staging()), staging_entries);
}

// A record that took a removed resource's file over is verified from the start: undoing it must
// take it out of the identity indexes too, which need its upload to find it.
TEST_F(Manifest, FailedSaveTakesAVerifiedTakeOverOutOfTheLedger) {
    const std::string bytes = content(64);
    const std::string first_upload = upload_whole("r-1", bytes);
    ASSERT_EQ(finish(first_upload, "r-1").status, 200);
    remove_on_phone("r-1");
    ASSERT_TRUE(locked()->save());
    Answer answer;
    {
        sys::FaultScope failing_store(sys::Op::write, 1, EIO, /*sticky=*/true);
        // The only entry is a take-over, so the record to be undone is a verified one with no
        // bytes to send, unlike the pending "r-2" of the test above.
        answer = send_manifest(manifest(json::array({entry("r-2", bytes)})));
    }
    EXPECT_EQ(answer.status, 500) << answer.text;
    EXPECT_FALSE(locked()->resources.contains("r-2"));
    expect_ledger_consistent();
}

TEST(ManifestFields, FileNames) {
    // The last component that is not empty or "." is used, and ".." is not resolved, so "a/.."
    // does not become "a". A backslash is an ordinary character to replace, not a separator.
    // Replacement goes by character, so the four bytes of the last case give a single "_". A name
    // of dots alone becomes "resource.bin", while "...jpg" and ". ." hold something else and stay.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IMG_0001.HEIC", "IMG_0001.HEIC"},
        {"DCIM/100APPLE/My Photo.jpg", "My Photo.jpg"},
        {"a:b?c.png", "a_b_c.png"},
        {"\xc3\xbc.jpg", "_.jpg"},  // one letter, one "_"
        {"folder/name/", "name"},
        {"dir/./", "dir"},
        {"back\\slash.txt", "back_slash.txt"},
        {"", "resource.bin"},
        {"/", "resource.bin"},
        {".", "resource.bin"},
        {"../", "resource.bin"},
        {"a/..", "resource.bin"},
        {" . ", "resource.bin"},
        {"...", "resource.bin"},
        {"DCIM/.....", "resource.bin"},
        {" .... ", "resource.bin"},
        {"...jpg", "...jpg"},
        {". .", ". ."},
        {"  padded  ", "padded"},
        {"\xf0\x9f\x98\x80", "_"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(uploads::sanitize_filename(input), expected) << input;
}

TEST(ManifestFields, AlbumTitlesCoordinatesAndMediaTypes) {
    // The title of 200 characters is cut to 160 and kept, not dropped.
    const json titles = json::array({" B", "a", "B", "", 7, std::string(200, 'x')});
    EXPECT_EQ(uploads::normalized_album_titles(&titles), (std::vector<std::string>{"B", "a", std::string(160, 'x')}));
    json many = json::array();
    // The 150 titles are added in descending order, from t149 to t000. Keeping t000 to t099 shows
    // that they are sorted before the list is cut to 100; cutting first would have kept t149 down
    // to t050.
    for (int i = 149; i >= 0; --i) many.push_back(fmt::format("t{:03}", i));
    const auto kept = uploads::normalized_album_titles(&many);
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.front(), "t000");
    EXPECT_EQ(kept.back(), "t099");
    const json not_array = "a";
    EXPECT_TRUE(uploads::normalized_album_titles(&not_array).empty());
    // A null pointer stands for a member that is not there and gives an empty list, just as a
    // value that is not an array does.
    EXPECT_TRUE(uploads::normalized_album_titles(nullptr).empty());

    // Both limits belong to the range, and whole numbers are accepted as well as fractions. A
    // number written as text is not converted and gives no value, the same as a key that is
    // absent.
    const json point = {{"lat", 90}, {"over", 90.5}, {"text", "45"}, {"neg", -90}};
    EXPECT_EQ(uploads::finite_json_number_in_range(point, "lat", -90, 90), 90.0);
    EXPECT_EQ(uploads::finite_json_number_in_range(point, "neg", -90, 90), -90.0);
    EXPECT_FALSE(uploads::finite_json_number_in_range(point, "over", -90, 90));
    EXPECT_FALSE(uploads::finite_json_number_in_range(point, "text", -90, 90));
    EXPECT_FALSE(uploads::finite_json_number_in_range(point, "missing", -90, 90));

    // The type is chosen by a prefix that includes the slash and is case sensitive, so "Video/mp4"
    // and a bare "video" both end up as the general "existing_media".
    EXPECT_EQ(uploads::resource_type_for_media_type("video/quicktime"), "existing_video");
    EXPECT_EQ(uploads::resource_type_for_media_type("image/heic"), "existing_photo");
    EXPECT_EQ(uploads::resource_type_for_media_type("Video/mp4"), "existing_media");
    EXPECT_EQ(uploads::resource_type_for_media_type("audio/aac"), "existing_media");
    EXPECT_EQ(uploads::resource_type_for_media_type("video"), "existing_media");
}

}  // namespace
}  // namespace kestrova::native_receiver
