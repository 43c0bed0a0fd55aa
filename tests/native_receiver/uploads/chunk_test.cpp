// The chunk route: bytes at exact offsets into the staging file, the answers for offsets that do
// not fit, resume after a restart, the reservation of a resource being written, storage
// failures that keep the received count, and the deletion of a chunk whose resource went away.

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "native_receiver/uploads/upload_fixtures.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using nlohmann::json;
namespace fs = std::filesystem;

// The fixture opens one upload with a single resource, r-1, of 1000 bytes and sends no chunk, so a
// test starts with the resource pending and no staging file on disk.
class Chunk : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        bytes = content(1000);
        const Answer opened = send_manifest(manifest(json::array({entry("r-1", bytes)})));
        // A fatal failure here ends SetUp before the id is read from an error answer, and gtest
        // then skips the test body.
        ASSERT_EQ(opened.status, 200) << opened.text;
        upload_id = opened.body["upload_id"];
        // An id short enough for a file name is its own staging name, so the path can be built
        // here without asking the receiver.
        staging_file = staging() / upload_id / "r-1";
    }

    std::string bytes;
    std::string upload_id;
    fs::path staging_file;
};

TEST_F(Chunk, ChunksAtTheReceivedOffsetAreWrittenAndCommitted) {
    const Answer first = send_chunk(upload_id, "r-1", 0, bytes.substr(0, 400));
    ASSERT_EQ(first.status, 200) << first.text;
    // The whole body is compared, so a field added to the answer or dropped from it fails here
    // too.
    EXPECT_EQ(first.body, (json{{"received_bytes", 400}, {"resource_id", "r-1"}, {"size", 1000}, {"status", "uploading"}}));
    EXPECT_EQ(file_bytes(staging_file), bytes.substr(0, 400));
    const NativeResource after_first = record("r-1");
    EXPECT_TRUE(after_first.started_at);
    // One chunk gives no rate yet: the first sample just opens the measurement, as the
    // TransferSpeed test shows step by step.
    EXPECT_EQ(after_first.bytes_per_second, 0.0);
    // The count is saved with the chunk itself, not at some later point: memory, its last saved
    // value and the store agree on 400 before the next chunk is sent.
    EXPECT_EQ(after_first.last_saved_received_bytes, 400u);
    EXPECT_EQ(stored_resource("r-1")->received_bytes, 400u);

    // The chunk that ends exactly at the size is taken.
    const Answer last = send_chunk(upload_id, "r-1", 400, bytes.substr(400));
    ASSERT_EQ(last.status, 200) << last.text;
    EXPECT_EQ(last.body["received_bytes"], 1000);
    EXPECT_EQ(file_bytes(staging_file), bytes);
    // The start time belongs to the first chunk; a later one must not move it.
    EXPECT_EQ(record("r-1").started_at, after_first.started_at);
    EXPECT_EQ(stored_resource("r-1")->received_bytes, 1000u);
    expect_ledger_consistent();
    const std::string log = receiver_log();
    EXPECT_NE(log.find("write_chunk_prepare upload_id=" + upload_id + " resource_id=r-1 offset=400 chunk_bytes=600"),
              std::string::npos);
    // The match stops at "bytes_per_second=" because the rate depends on how long the test took.
    // The status is still uploading with all 1000 bytes there, since it is finish that verifies a
    // resource.
    EXPECT_NE(log.find("write_chunk_commit upload_id=" + upload_id +
                       " resource_id=r-1 offset=400 chunk_bytes=600 received_bytes=1000 size=1000 status=uploading "
                       "bytes_per_second="),
              std::string::npos)
        << log;
}

TEST_F(Chunk, OffsetsThatDoNotFitAreAnsweredWithoutWriting) {
    ASSERT_EQ(send_chunk(upload_id, "r-1", 0, bytes.substr(0, 500)).status, 200);
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        int status;
        std::string message;  // empty: a duplicate acknowledgement
    };
    // With 500 of 1000 bytes received, 600 would leave a gap of 100, and 500 + 501 = 1001 ends one
    // byte past the size. Offset 1001 is also not contiguous, but the size answer comes first,
    // even for an empty body. The resends end at 500 and at 100 + 50 = 150, so their ranges are
    // already held.
    const std::vector<Case> cases = {
        {"past the received bytes", 600, 100, 400, "chunk offset is not contiguous"},
        {"beyond the size", 1001, 0, 400, "chunk offset is outside resource size"},
        {"ending past the size", 500, 501, 400, "chunk offset is outside resource size"},
        {"a resend below the received bytes", 0, 500, 200, ""},
        {"a resend of part of it", 100, 50, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filler instead of the real bytes: a resend that was written after all would change the
        // file compared below. It also shows that a resend is recognised by its range and not by
        // its content.
        const Answer answer = send_chunk(upload_id, "r-1", c.offset, std::string(c.length, '!'));
        EXPECT_EQ(answer.status, c.status) << answer.text;
        if (c.message.empty()) {
            EXPECT_EQ(answer.body["received_bytes"], 500);
            EXPECT_EQ(answer.body["status"], "uploading");
        } else {
            EXPECT_EQ(answer.error(), c.message);
        }
        // Checked after each case, because the following one relies on the count still being 500.
        EXPECT_EQ(file_bytes(staging_file), bytes.substr(0, 500));
        EXPECT_EQ(record("r-1").received_bytes, 500u);
    }
    // A missing offset is offset 0: a resend here.
    const Answer no_offset = request("PUT", fmt::format("/api/v1/uploads/{}/resources/r-1/chunk", upload_id), "x");
    EXPECT_EQ(no_offset.status, 200);
    EXPECT_EQ(no_offset.body["received_bytes"], 500);
}

TEST_F(Chunk, MalformedOffsetIsRefusedAndWritesNothing) {
    // Read as offset 0, each of these would land at the start of the empty staging file.
    for (const std::string offset : {"-5", "abc", "18446744073709551616", "%2D1", "4%20"}) {
        SCOPED_TRACE(offset);
        const Answer answer = request(
            "PUT", fmt::format("/api/v1/uploads/{}/resources/r-1/chunk?offset={}", upload_id, offset), "abcd");
        EXPECT_EQ(answer.status, 400) << answer.text;
        EXPECT_EQ(answer.error(), "invalid chunk offset");
        EXPECT_FALSE(fs::exists(staging_file));
        EXPECT_EQ(record("r-1").received_bytes, 0u);
        // A refused offset leaves the resource pending, as if no chunk had come; an accepted one
        // would have turned it to uploading.
        EXPECT_EQ(record("r-1").status, "pending");
    }
    // Without the parameter the chunk starts at 0, as the first chunk does.
    const Answer first = request("PUT", fmt::format("/api/v1/uploads/{}/resources/r-1/chunk", upload_id), "abcd");
    ASSERT_EQ(first.status, 200) << first.text;
    EXPECT_EQ(first.body["received_bytes"], 4);
    EXPECT_EQ(file_bytes(staging_file), "abcd");
}

TEST_F(Chunk, UploadResumesFromTheCommittedOffsetAfterARestart) {
    ASSERT_EQ(send_chunk(upload_id, "r-1", 0, bytes.substr(0, 300)).status, 200);
    // Bytes a write left past the committed count (a chunk cut off by the crash) are no harm.
    {
        // The file now has 307 bytes while the committed count says 300. The count decides where
        // the upload goes on, not the length of the file.
        std::ofstream out(staging_file, std::ios::binary | std::ios::app);
        out << "garbage";
    }
    // Loading again stands for the restart: what the receiver knows afterwards comes from the
    // store.
    load();
    const Answer progress = status(upload_id);
    ASSERT_EQ(progress.status, 200);
    ASSERT_EQ(progress.body["resources"].size(), 1u);
    EXPECT_EQ(progress.body["resources"][0]["received_bytes"], 300);
    // A phone that starts over from 0 is told 300 and can skip ahead to it.
    EXPECT_EQ(send_chunk(upload_id, "r-1", 0, bytes.substr(0, 300)).body["received_bytes"], 300);
    // The chunk is written at offset 300 and not appended, so its 700 bytes cover the 7 stray
    // ones. Appended, they would leave a file of 1007 bytes that finish could not verify.
    ASSERT_EQ(send_chunk(upload_id, "r-1", 300, bytes.substr(300)).status, 200);
    const Answer done = finish(upload_id, "r-1");
    EXPECT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(done.body["status"], "verified");
}

// Ids run to 500 characters and file names to 255 bytes: an id too long for a name stages under
// its digest, and its upload goes through, across a restart, into the archive; shorter ids keep
// their own name as always.
TEST_F(Chunk, EveryIdTheManifestTakesCanBeUploaded) {
    // 255 is the longest id that still fits a file name, 256 the first that does not, and 500 the
    // longest id the manifest takes.
    const struct {
        std::size_t length;
        bool own_name;
    } cases[] = {{255, true}, {256, false}, {500, false}};
    char seed = 'b';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string id(c.length, seed);
        // The seed moves on after the id was built from it, so the three ids and their contents
        // differ from one another.
        const std::string data = content(3000, seed++);
        const std::string filename = fmt::format("IMG_{}.HEIC", c.length);
        const Answer opened = send_manifest(manifest(json::array({entry(id, data, filename)})));
        ASSERT_EQ(opened.status, 200) << opened.text;
        const std::string upload = opened.body["upload_id"];
        // The digest name is 7 + 64 = 71 bytes long whatever the length of the id, well within one
        // file name.
        const fs::path staged = staging() / upload / (c.own_name ? id : "sha256+" + sha256_hex(id));
        EXPECT_EQ(record(id).temp_path, staged.string());

        const Answer first = send_chunk(upload, id, 0, data.substr(0, 1000));
        ASSERT_EQ(first.status, 200) << first.text;
        EXPECT_EQ(file_bytes(staged), data.substr(0, 1000));
        load();  // the stored staging path is what a restart goes on from
        const Answer rest = send_chunk(upload, id, 1000, data.substr(1000));
        ASSERT_EQ(rest.status, 200) << rest.text;
        EXPECT_EQ(file_bytes(staged), data);

        const Answer done = finish(upload, id);
        ASSERT_EQ(done.status, 200) << done.text;
        EXPECT_EQ(file_bytes(root() / "2023" / "07" / filename), data);
        // Finish moves the file out of staging, so the digest name must be gone as well; the
        // archive uses the phone's file name and not the id.
        EXPECT_FALSE(fs::exists(staged));
    }
}

// The refusals separate a missing or revoked token (401) from a valid token of another phone
// (403), and an unknown upload from an unknown resource in a known upload.
TEST_F(Chunk, WhoMayWriteAndWhere) {
    EXPECT_EQ(send_chunk(upload_id, "r-1", 0, "x", std::nullopt).error(), "authorization token is required");
    EXPECT_EQ(send_chunk(upload_id, "r-1", 0, "x", "ks2-revoked").status, 401);
    const Answer other = send_chunk(upload_id, "r-1", 0, "x", OTHER_PHONE_TOKEN);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.error(), "upload does not belong to paired device");
    EXPECT_EQ(send_chunk("upload-none", "r-1", 0, "x").error(), "upload not found");
    EXPECT_EQ(send_chunk(upload_id, "r-2", 0, "x").error(), "resource not found");
    // None of the refused chunks got as far as creating the staging file.
    EXPECT_FALSE(fs::exists(staging_file));
}

TEST_F(Chunk, AResourceBeingWrittenRefusesAnotherChunkAtItsOffset) {
    ASSERT_EQ(send_chunk(upload_id, "r-1", 0, bytes.substr(0, 100)).status, 200);
    // The reservation is set by hand, which gives the state of a write in progress without a
    // second thread or any timing. The handle from locked() is a temporary that ends with the
    // statement, so it is not held while the next request runs.
    locked()->chunk_writes_in_flight.insert("r-1");
    const Answer busy = send_chunk(upload_id, "r-1", 100, "x");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.error(), "a chunk for this resource is still being written");
    // The answer carries no error code, unlike the one for a full disk, which names
    // insufficient_storage.
    EXPECT_FALSE(busy.error_code());
    EXPECT_EQ(send_chunk(upload_id, "r-1", 0, "x").status, 200);  // below: acknowledged
    // The reservation matters just for the offset that would be written next. Offset 200 leaves a
    // gap after 100 with or without it, so the sender gets the contiguity answer instead of being
    // told to wait.
    EXPECT_EQ(send_chunk(upload_id, "r-1", 200, "x").error(), "chunk offset is not contiguous");
    // No real write is running that would release the reservation, so the test does it.
    locked()->chunk_writes_in_flight.erase("r-1");
    EXPECT_EQ(send_chunk(upload_id, "r-1", 100, bytes.substr(100, 100)).status, 200);
}

TEST_F(Chunk, ParallelChunksOfOneResourceWriteOnce) {
    // Several phones' connections race with the same chunk: exactly one writes it, every other
    // one is told to wait or acknowledged.
    std::vector<std::thread> senders;
    // The vector has its full size before the first thread starts and each thread assigns its own
    // element, so the answers need no lock.
    std::vector<Answer> answers(8);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // The index is captured by value, since the loop changes it while the threads run.
        senders.emplace_back([&, i] { answers[i] = send_chunk(upload_id, "r-1", 0, bytes.substr(0, 600)); });
    }
    for (auto& sender : senders) sender.join();
    // This counts the answers with status 200: the writer and any sender that came after the
    // commit and was acknowledged. The number depends on timing, so it is only bounded from below;
    // the commits in the log give the exact count.
    int written = 0;
    for (const auto& answer : answers) {
        if (answer.status == 200) {
            EXPECT_EQ(answer.body["received_bytes"], 600);
            ++written;
        } else {
            EXPECT_EQ(answer.status, 503) << answer.text;
        }
    }
    EXPECT_GE(written, 1);
    EXPECT_EQ(record("r-1").received_bytes, 600u);
    EXPECT_TRUE(locked()->chunk_writes_in_flight.empty());
    const std::string log = receiver_log();
    std::size_t commits = 0;
    // The search goes on one character after the last match, so each commit line is counted once.
    for (auto at = log.find("write_chunk_commit upload_id"); at != std::string::npos;
         at = log.find("write_chunk_commit upload_id", at + 1)) {
        ++commits;
    }
    EXPECT_EQ(commits, 1u);
}

TEST_F(Chunk, FullDiskDuringTheWriteKeepsTheCountAndTheResendIsTaken) {
    ASSERT_EQ(send_chunk(upload_id, "r-1", 0, bytes.substr(0, 100)).status, 200);
    Answer full;
    {
        // Every write fails, the log's own included (the log never stops a request).
        sys::FaultScope no_space(sys::Op::write, 1, ENOSPC, /*sticky=*/true);
        // The answer is declared outside the block so that the fault has ended before the checks
        // read the record, the store and the log.
        full = send_chunk(upload_id, "r-1", 100, bytes.substr(100, 100));
    }
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.error(),
              "the computer backup space is full; free space and resume the preserved upload (unable to write chunk)");
    // ENOSPC becomes 507 with a code of its own, which tells the phone that the upload is kept and
    // can go on; the EIO below is a plain 500.
    EXPECT_EQ(full.error_code(), "insufficient_storage");
    EXPECT_EQ(record("r-1").received_bytes, 100u);
    EXPECT_EQ(stored_resource("r-1")->received_bytes, 100u);
    // A failed write has to give its reservation back, or the resend would be answered 503 for
    // good.
    EXPECT_TRUE(locked()->chunk_writes_in_flight.empty());

    {
        // Here the bytes may already be in the file, but they are not known to be on the disk, so
        // the count stays at 100 and the resend writes the same range once more.
        sys::FaultScope failing_sync(sys::Op::sync, 1, EIO);
        const Answer unsynced = send_chunk(upload_id, "r-1", 100, bytes.substr(100, 100));
        EXPECT_EQ(unsynced.status, 500);
        EXPECT_EQ(unsynced.error(), "unable to sync chunk: Input/output error (os error 5)");
    }
    EXPECT_NE(receiver_log().find("write_chunk_file_failed upload_id=" + upload_id +
                                  " resource_id=r-1 offset=100 chunk_bytes=100 error=unable to sync chunk: "),
              std::string::npos);
    EXPECT_EQ(send_chunk(upload_id, "r-1", 100, bytes.substr(100, 100)).body["received_bytes"], 200);
    EXPECT_EQ(file_bytes(staging_file), bytes.substr(0, 200));
}

TEST_F(Chunk, NoRoomForWhatIsOwedRefusesTheChunkBeforeWriting) {
    // The limit is 2147483648 bytes plus what is still owed: 999 is one byte short and 1000 is
    // just enough. What counts is the 1000 bytes the upload owes, not the 10 bytes of this chunk.
    available = 2147483648ULL + 999;  // the upload still owes 1000 bytes
    const Answer refused = send_chunk(upload_id, "r-1", 0, bytes.substr(0, 10));
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.error_code(), "insufficient_storage");
    EXPECT_FALSE(fs::exists(staging_file));
    EXPECT_TRUE(locked()->chunk_writes_in_flight.empty());
    available = 2147483648ULL + 1000;
    EXPECT_EQ(send_chunk(upload_id, "r-1", 0, bytes.substr(0, 10)).status, 200);
}

TEST_F(Chunk, FailedCheckpointLeavesMemoryAndStoreAtTheOldCount) {
    ASSERT_EQ(send_chunk(upload_id, "r-1", 0, bytes.substr(0, 100)).status, 200);
    const NativeResource before = record("r-1");
    uploads::ChunkWritePlan plan;
    {
        // The file write and the commit are called one by one here, so that a fault can be placed
        // between them. The handle is given up before the file is written and taken again for the
        // commit.
        auto held = locked();
        plan = {upload_id, "r-1", 100, 100, staging_file, held->backup_root, held->backup_volume_uuid};
    }
    ASSERT_TRUE(uploads::write_chunk_file(plan, bytes.substr(100, 100)));
    HttpResult<json> committed;
    {
        auto held = locked();
        // The fault begins after the chunk is in the file, so what fails is the save of the new
        // count.
        sys::FaultScope failing_store(sys::Op::write, 1, EIO, /*sticky=*/true);
        committed = uploads::commit_chunk_write_with_orphan_cleanup(*held, plan);
    }
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().status, 500);
    EXPECT_TRUE(committed.error().message.starts_with("unable to save chunk checkpoint: ")) << committed.error().message;
    // The whole record is compared, so the speed sample and the times must be rolled back along
    // with the count.
    EXPECT_EQ(record("r-1"), before);
    EXPECT_EQ(stored_resource("r-1")->received_bytes, 100u);
    EXPECT_TRUE(fs::exists(staging_file));  // its resource still names it
    expect_ledger_consistent();
    // The file already holds these bytes, but the count is back at 100, so the same chunk is taken
    // as new and written over them.
    EXPECT_EQ(send_chunk(upload_id, "r-1", 100, bytes.substr(100, 100)).body["received_bytes"], 200);
}

TEST_F(Chunk, ChunkOfAResourceRemovedDuringTheWriteIsDeleted) {
    uploads::ChunkWritePlan plan;
    {
        auto held = locked();
        plan = {upload_id, "r-1", 0, 10, staging_file, held->backup_root, held->backup_volume_uuid};
    }
    ASSERT_TRUE(uploads::write_chunk_file(plan, bytes.substr(0, 10)));
    // Without this check, the missing file at the end could also mean that it was never written.
    ASSERT_TRUE(fs::exists(staging_file));
    auto held = locked();
    // A copy, because erasing the entry ends the life of the record the pointer refers to, and the
    // ledger needs the old values afterwards.
    const NativeResource gone = *held->resources.find("r-1");
    held->resources.erase("r-1");
    // The ledger is kept beside the resource map, so a test that removes a record by hand has to
    // take it out of both; nullptr means that no new record replaces it.
    held->status_ledger.replace(gone, nullptr, held->uploads);
    const auto committed = uploads::commit_chunk_write_with_orphan_cleanup(*held, plan);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().status, 404);
    EXPECT_EQ(committed.error().message, "resource not found");
    EXPECT_FALSE(fs::exists(staging_file));
    EXPECT_FALSE(fs::exists(staging_file.parent_path()));  // the upload's folder, now empty
    EXPECT_NE(receiver_log().find(fmt::format("write_chunk_orphan_removed upload_id={} resource_id=r-1 offset=0 chunk_bytes=10",
                                              upload_id)),
              std::string::npos);
}

TEST_F(Chunk, CommitOfAChunkOvertakenByAnotherOne) {
    ASSERT_EQ(send_chunk(upload_id, "r-1", 0, bytes.substr(0, 100)).status, 200);
    auto held = locked();
    // The plan covers bytes 0 to 50 of the 100 already committed, so the commit acknowledges it
    // with the current count, 100, and not with its own end.
    const uploads::ChunkWritePlan covered{upload_id, "r-1", 0, 50, staging_file, held->backup_root, std::nullopt};
    const auto ack = uploads::commit_chunk_write_with_orphan_cleanup(*held, covered);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["received_bytes"], 100);
    // Bytes 50 to 150 start below the count and end above it. This is neither a resend nor the
    // next chunk, so the commit refuses it and leaves the count alone.
    const uploads::ChunkWritePlan straddling{upload_id, "r-1", 50, 100, staging_file, held->backup_root, std::nullopt};
    const auto moved = uploads::commit_chunk_write_with_orphan_cleanup(*held, straddling);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "chunk offset changed during write");
    EXPECT_TRUE(fs::exists(staging_file));  // still its resource's file
    EXPECT_EQ(held->resources.find("r-1")->received_bytes, 100u);
}

TEST(TransferSpeed, SamplesOfAtLeast200MsSmoothedTowardsTheNewRate) {
    NativeResource r;
    // The arguments are the total received so far and the time in milliseconds; the rate comes
    // from the difference to the open sample.
    uploads::update_transfer_speed(r, 100, 10'000);  // the first sample
    EXPECT_EQ(r.bytes_per_second, 0.0);
    EXPECT_EQ(r.speed_sample_received_bytes, 100u);
    // Only 100 ms have passed since 10'000. Keeping the old sample lets the next call measure over
    // a full second instead of a short, noisy stretch.
    uploads::update_transfer_speed(r, 300, 10'100);  // under 200 ms: the sample stays open
    EXPECT_EQ(r.bytes_per_second, 0.0);
    EXPECT_EQ(r.speed_sample_at_unix_ms, 10'000u);
    // (1100 - 100) bytes over 1 s give 1000. With no earlier rate there is nothing to smooth, so
    // the value is taken whole.
    uploads::update_transfer_speed(r, 1100, 11'000);  // 1000 bytes in 1 s
    EXPECT_DOUBLE_EQ(r.bytes_per_second, 1000.0);
    // (3100 - 1100) bytes over 1 s give 2000, and 0.65 * 2000 + 0.35 * 1000 = 1650.
    uploads::update_transfer_speed(r, 3100, 12'000);  // 2000 bytes in 1 s, smoothed
    EXPECT_DOUBLE_EQ(r.bytes_per_second, 0.65 * 2000 + 0.35 * 1000);
    // A short pause is not averaged in as a rate of 0, which would give 0.35 * 1650 = 577.5. The
    // sample time still moves to 13'000, so the next pause is measured from there.
    uploads::update_transfer_speed(r, 3100, 13'000);  // no bytes for 1 s: kept
    EXPECT_DOUBLE_EQ(r.bytes_per_second, 1650.0);
    EXPECT_EQ(r.speed_sample_at_unix_ms, 13'000u);
    uploads::update_transfer_speed(r, 3100, 14'500);  // no bytes for 1.5 s: stopped
    EXPECT_EQ(r.bytes_per_second, 0.0);
    // 10 is below the sampled 3100, so the difference would be negative; the rate starts again
    // from this count.
    uploads::update_transfer_speed(r, 10, 15'000);  // fewer bytes than sampled: a new sample
    EXPECT_EQ(r.bytes_per_second, 0.0);
    EXPECT_EQ(r.speed_sample_received_bytes, 10u);
}

}  // namespace
}  // namespace kestrova::native_receiver
