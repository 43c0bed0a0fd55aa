// Starting a resource over with a new manifest: a resource whose finish failed or whose stored
// file failed its audit, and the resources of a manifest that was saved but whose answer never
// reached the phone. What the phone can still do with such a resource, what a new manifest under
// the same id does with it, and the records a new manifest must leave alone.

#include <cerrno>
#include <filesystem>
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

constexpr std::uint64_t RESERVE = uploads::STORAGE_SAFETY_RESERVE_BYTES;

class Restart : public UploadTest {
protected:
    // An empty backup folder for the next case, loaded as at the first start.
    void start_afresh() {
        core.reset();
        for (const auto& item : fs::directory_iterator(root())) fs::remove_all(item.path());
        load();
    }

    std::uint64_t outstanding() { return uploads::outstanding_transfer_bytes(*locked()); }

    // Sets the status of "r-1" in memory and in the ledger, as a finish or an audit does.
    void set_status(std::string status, std::optional<std::string> error = std::nullopt) {
        auto held = locked();
        NativeResource& r = *held->resources.find_mutable("r-1");
        const NativeResource before = r;
        r.status = std::move(status);
        r.error = std::move(error);
        held->replace_status_resource(before);
    }
};

// How a resource came to be "failed" with all its bytes counted.
struct Stuck {
    const char* name;
    std::function<json(const std::string& bytes)> first_entry;  // the entry of the first manifest
    // After the chunk: what goes wrong, and the error the resource records.
    std::function<void(const std::string& upload_id)> spoil;
    std::string error;
};

TEST_F(Restart, FailedResourceStartsOverWithANewManifestUnderItsId) {
    const std::vector<Stuck> cases = {
        {"digest the phone got wrong",
         [](const std::string& bytes) {
             json wrong = entry("r-1", bytes);
             wrong["sha256"] = sha256_hex(bytes + "?");
             return wrong;
         },
         [this](const std::string& upload_id) {
             EXPECT_EQ(finish(upload_id, "r-1").error(), "sha256 mismatch");
         },
         "sha256 mismatch"},
        {"staging file lost",
         [](const std::string& bytes) { return entry("r-1", bytes); },
         [this](const std::string& upload_id) {
             fs::remove(staging() / upload_id / "r-1");
             EXPECT_EQ(finish(upload_id, "r-1").error(), "temp file is missing");
         },
         "temp file is missing"},
        {"stored file altered, as an audit records it",
         [](const std::string& bytes) { return entry("r-1", bytes); },
         [this](const std::string& upload_id) {
             ASSERT_EQ(finish(upload_id, "r-1").status, 200);
             const NativeResource stored = record("r-1");
             write_file(*stored.final_path, "ALTERED");
             set_status("failed", "resource audit failed");
             ASSERT_TRUE(locked()->save_resource_state("r-1"));
         },
         "resource audit failed"},
    };
    for (const Stuck& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        const std::string bytes = content(300);
        const Answer opened = send_manifest(manifest(json::array({c.first_entry(bytes)})));
        ASSERT_EQ(opened.status, 200) << opened.text;
        const std::string first_upload = opened.body["upload_id"];
        ASSERT_EQ(send_chunk(first_upload, "r-1", 0, bytes).status, 200);
        c.spoil(first_upload);
        const NativeResource failed = record("r-1");
        ASSERT_EQ(failed.status, "failed");
        ASSERT_EQ(failed.error, c.error);

        // What the phone sees and can do with it: its status says failed with every byte
        // received, a resend of the bytes is only acknowledged, and a finish fails again (or,
        // for the stored file, answers the failure recorded).
        const Answer progress = status(first_upload);
        ASSERT_EQ(progress.status, 200);
        EXPECT_EQ(progress.body["resources"][0]["status"], "failed");
        EXPECT_EQ(progress.body["resources"][0]["received_bytes"], 300);
        const Answer resent = send_chunk(first_upload, "r-1", 0, bytes);
        EXPECT_EQ(resent.status, 200);
        EXPECT_EQ(resent.body["received_bytes"], 300);
        EXPECT_EQ(resent.body["status"], "failed");

        // A new manifest under the same id starts it over in the new upload.
        const Answer again = send_manifest(manifest(json::array({entry("r-1", bytes)})));
        ASSERT_EQ(again.status, 200) << again.text;
        const std::string second_upload = again.body["upload_id"];
        EXPECT_EQ(again.body["resources"][0],
                  json({{"filename", "IMG_0001.HEIC"}, {"received_bytes", 0}, {"resource_id", "r-1"},
                        {"size", 300}, {"status", "pending"}}));
        EXPECT_EQ(again.body["remaining_bytes_reserved"], 300);
        const NativeResource restarted = record("r-1");
        EXPECT_EQ(restarted.upload_id, second_upload);
        EXPECT_EQ(restarted.status, "pending");
        EXPECT_EQ(restarted.received_bytes, 0u);
        EXPECT_FALSE(restarted.error);
        EXPECT_FALSE(restarted.final_path);
        EXPECT_EQ(restarted.sha256, sha256_hex(bytes));
        EXPECT_EQ(restarted.temp_path, (staging() / second_upload / "r-1").string());
        EXPECT_EQ(stored_resource("r-1"), restarted);
        // The old staging file and the upload left without a resource are gone.
        EXPECT_FALSE(fs::exists(staging() / first_upload));
        EXPECT_FALSE(locked()->uploads.contains(first_upload));
        EXPECT_EQ(status(first_upload).status, 404);
        EXPECT_EQ(outstanding(), 300u);
        expect_ledger_consistent();
        EXPECT_NE(receiver_log().find(fmt::format("create_upload restarted upload_id={} resource_id=r-1 "
                                                  "previous_upload_id={} previous_status=failed "
                                                  "previous_received_bytes=300",
                                                  second_upload, first_upload)),
                  std::string::npos)
            << receiver_log();

        // The phone sends it as any new resource; a stored file it had stays where it is.
        ASSERT_EQ(send_chunk(second_upload, "r-1", 0, bytes).status, 200);
        const Answer done = finish(second_upload, "r-1");
        ASSERT_EQ(done.status, 200) << done.text;
        EXPECT_EQ(done.body["status"], "verified");
        EXPECT_EQ(file_bytes(done.body["final_path"].get<std::string>()), bytes);
        if (failed.final_path) {
            EXPECT_NE(done.body["final_path"], *failed.final_path);
            EXPECT_EQ(file_bytes(*failed.final_path), "ALTERED");
        }
        load();
        EXPECT_EQ(record("r-1").status, "verified");
    }
}

// The records a manifest under their id must leave alone, answered 409 as before.
struct Kept {
    const char* name;
    std::function<void()> make;  // leaves a record "r-1" behind
    std::function<json()> entry_again;        // the entry sent again under "r-1"
};

TEST_F(Restart, RecordsThatAreNotStuckAreKept) {
    const std::string bytes = content(200);
    const auto same = [&] { return entry("r-1", bytes); };
    const std::vector<Kept> cases = {
        {"verified, its file gone",
         [&] {
             ASSERT_EQ(finish(upload_whole("r-1", bytes), "r-1").status, 200);
             fs::remove(*record("r-1").final_path);
         },
         same},
        {"uploading with bytes received",
         [&] {
             const Answer opened = send_manifest(manifest(json::array({same()})));
             ASSERT_EQ(send_chunk(opened.body["upload_id"].get<std::string>(), "r-1", 0, bytes.substr(0, 10)).status, 200);
         },
         same},
        {"pending, sent again with another size",
         [&] { ASSERT_EQ(send_manifest(manifest(json::array({same()}))).status, 200); },
         [&] { return entry("r-1", bytes + "x"); }},
        {"pending, sent again with another digest",
         [&] { ASSERT_EQ(send_manifest(manifest(json::array({same()}))).status, 200); },
         [&] {
             json other = entry("r-1", bytes);
             other["sha256"] = sha256_hex("other");
             return other;
         }},
        {"pending, of another phone",
         [&] {
             ASSERT_EQ(send_manifest(manifest(json::array({same()}), "phone-2"), OTHER_PHONE_TOKEN).status, 200);
         },
         same},
        {"failed, of another phone",
         [&] {
             ASSERT_EQ(send_manifest(manifest(json::array({same()}), "phone-2"), OTHER_PHONE_TOKEN).status, 200);
             set_status("failed", "sha256 mismatch");
         },
         same},
        {"failed, a chunk of it being written",
         [&] {
             ASSERT_EQ(send_manifest(manifest(json::array({same()}))).status, 200);
             set_status("failed", "sha256 mismatch");
             locked()->chunk_writes_in_flight.insert("r-1");
         },
         same},
        {"being verified",
         [&] {
             ASSERT_EQ(send_manifest(manifest(json::array({same()}))).status, 200);
             set_status("verifying");
         },
         same},
    };
    for (const Kept& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        c.make();
        const NativeResource before = record("r-1");
        const auto uploads_before = locked()->uploads;
        const auto rows = resource_rows(root());

        const Answer again = send_manifest(manifest(json::array({c.entry_again()})));
        EXPECT_EQ(again.status, 409) << again.text;
        EXPECT_EQ(again.error(), "resource_id already belongs to an existing upload");
        EXPECT_EQ(record("r-1"), before);
        EXPECT_EQ(locked()->uploads, uploads_before);
        EXPECT_EQ(resource_rows(root()), rows);
        locked()->chunk_writes_in_flight.clear();
    }
}

TEST_F(Restart, ManifestWhoseAnswerWasLostIsTakenOverBySendingItAgain) {
    const std::string one = content(1000);
    const std::string two = content(500, 'b');
    const json entries = json::array({entry("r-1", one), entry("r-2", two, "IMG_0002.HEIC")});
    const Answer lost = send_manifest(manifest(entries));
    ASSERT_EQ(lost.status, 200) << lost.text;
    const std::string stale_upload = lost.body["upload_id"];
    // The receiver is killed before the answer goes out: after the restart the records wait,
    // pending, for an upload id the phone never learned, and what they owe holds space.
    load();
    ASSERT_EQ(record("r-1").status, "pending");
    ASSERT_EQ(outstanding(), 1500u);

    // Room for the manifest once, not twice.
    available = RESERVE + 1500;
    const Answer again = send_manifest(manifest(entries));
    ASSERT_EQ(again.status, 200) << again.text;
    const std::string upload_id = again.body["upload_id"];
    EXPECT_NE(upload_id, stale_upload);
    EXPECT_EQ(again.body["remaining_bytes_reserved"], 1500);
    for (const auto& answer : again.body["resources"]) {
        EXPECT_EQ(answer["status"], "pending");
        EXPECT_EQ(answer["received_bytes"], 0);
    }
    EXPECT_EQ(record("r-1").upload_id, upload_id);
    EXPECT_EQ(record("r-2").upload_id, upload_id);
    EXPECT_EQ(outstanding(), 1500u);
    EXPECT_EQ(locked()->uploads.size(), 1u);
    EXPECT_EQ(status(stale_upload).status, 404);
    expect_ledger_consistent();
    EXPECT_NE(receiver_log().find(fmt::format("create_upload accepted upload_id={} device_id=phone-1 device_name=Alice's "
                                              "iPhone accepted_resources=2 total_bytes=1500 outstanding_before=0 ",
                                              upload_id)),
              std::string::npos)
        << receiver_log();

    // The reserve counts the 1500 bytes once: one byte more is refused with that figure.
    const Answer full = send_manifest(manifest(json::array({entry("r-3", "x")})));
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.error(), fmt::format("backup space needs {} bytes available for pending transfers and its safety "
                                        "reserve, but only {} bytes are available",
                                        RESERVE + 1501, RESERVE + 1500));

    // A later manifest naming only one of a stale upload's resources takes that one over; the
    // stale upload keeps the other.
    available = 1ULL << 40;
    const Answer third = send_manifest(manifest(json::array({entry("r-4", "four"), entry("r-5", "five")})));
    const std::string third_upload = third.body["upload_id"];
    load();
    const Answer fourth = send_manifest(manifest(json::array({entry("r-4", "four")})));
    ASSERT_EQ(fourth.status, 200) << fourth.text;
    EXPECT_EQ(record("r-4").upload_id, fourth.body["upload_id"]);
    EXPECT_EQ(record("r-5").upload_id, third_upload);
    EXPECT_TRUE(locked()->uploads.contains(third_upload));

    // The phone goes on under the new id as with any upload.
    ASSERT_EQ(send_chunk(upload_id, "r-1", 0, one).status, 200);
    ASSERT_EQ(send_chunk(upload_id, "r-2", 0, two).status, 200);
    EXPECT_EQ(finish(upload_id, "r-1").body["status"], "verified");
    EXPECT_EQ(finish(upload_id, "r-2").body["status"], "verified");
    EXPECT_EQ(outstanding(), 8u);  // r-4 and r-5
}

TEST_F(Restart, FailedSaveOfARestartPutsEveryRecordAndUploadBack) {
    const std::string bytes = content(64);
    const Answer lost = send_manifest(manifest(json::array({entry("r-1", bytes)})));
    const std::string stale_upload = lost.body["upload_id"];
    const NativeResource before = record("r-1");
    const auto rows = resource_rows(root());
    Answer answer;
    {
        sys::FaultScope failing_store(sys::Op::write, 1, EIO, /*sticky=*/true);
        answer = send_manifest(manifest(json::array({entry("r-1", bytes)})));
    }
    EXPECT_EQ(answer.status, 500) << answer.text;
    EXPECT_EQ(record("r-1"), before);
    EXPECT_TRUE(locked()->uploads.contains(stale_upload));
    EXPECT_EQ(locked()->uploads.size(), 1u);
    EXPECT_EQ(resource_rows(root()), rows);
    EXPECT_TRUE(fs::is_directory(staging() / stale_upload));
    expect_ledger_consistent();
}

}  // namespace
}  // namespace kestrova::native_receiver
