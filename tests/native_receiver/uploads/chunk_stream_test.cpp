// Chunks written as they arrive, driven as the connection layer drives them: the row's sink is
// opened from the head, the body handed over in pieces, then the request routed with the sink.
// They commit as buffered chunks do; the finish trusts the digest they kept only while the
// staging file is as the last chunk left it, on a file system whose times show every change; a body cut off gives its reservation back; a
// resend takes over a chunk whose connection still waits for bytes.

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "native_receiver/uploads/upload_fixtures.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using nlohmann::json;
namespace fs = std::filesystem;

// Bytes this process has read through read(2) and its kind so far.
std::uint64_t bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

class StreamedChunk : public UploadTest {
protected:
    void SetUp() override {
        UploadTest::SetUp();
        bytes = content(3 * BODY_PIECE_SIZE + 777);
        const Answer opened = send_manifest(manifest(json::array({entry("r-1", bytes)})));
        ASSERT_EQ(opened.status, 200) << opened.text;
        upload_id = opened.body["upload_id"];
        staging_file = staging() / upload_id / "r-1";
    }

    HttpRequest head(std::uint64_t offset, std::string_view token = PHONE_TOKEN) const {
        HttpRequest http;
        http.method = "PUT";
        http.target = fmt::format("/api/v1/uploads/{}/resources/r-1/chunk?offset={}", upload_id, offset);
        http.headers.emplace("authorization", fmt::format("Bearer {}", token));
        return http;
    }
    std::shared_ptr<RequestBodySink> open(std::uint64_t offset, std::uint64_t length) {
        return open_route_body_sink(table, head(offset), length, core);
    }
    static void feed(RequestBodySink& sink, std::string_view body) {
        for (std::size_t at = 0; at < body.size(); at += BODY_PIECE_SIZE) sink.take(body.substr(at, BODY_PIECE_SIZE));
    }
    Answer route(std::uint64_t offset, std::shared_ptr<RequestBodySink> sink, std::uint64_t length) {
        HttpRequest http = head(offset);
        http.body_sink = std::move(sink);
        http.sunk_body_bytes = length;
        return answer_of(route_request_from_source(std::move(http), core, "127.0.0.1:50000", table));
    }
    // The whole chunk through its sink; a chunk that gets none is sent as a body in memory.
    Answer stream(std::uint64_t offset, std::string_view body) {
        auto sink = open(offset, body.size());
        if (!sink) return send_chunk(upload_id, "r-1", offset, std::string(body));
        feed(*sink, body);
        return route(offset, std::move(sink), body.size());
    }

    // A chunk of another resource of the current upload, through its sink.
    Answer send_to(std::string_view resource_id, std::uint64_t offset, std::string_view body) {
        HttpRequest http = head(offset);
        http.target = fmt::format("/api/v1/uploads/{}/resources/{}/chunk?offset={}", upload_id, resource_id, offset);
        auto sink = open_route_body_sink(table, http, body.size(), core);
        EXPECT_NE(sink, nullptr);
        if (!sink) return Answer{};
        feed(*sink, body);
        http.body_sink = std::move(sink);
        http.sunk_body_bytes = body.size();
        return answer_of(route_request_from_source(std::move(http), core, "127.0.0.1:50000", table));
    }

    std::string bytes;
    std::string upload_id;
    fs::path staging_file;
};

// Flips the file's first byte in place and puts its modification time back, as a program that
// wants to hide the change would.
void change_first_byte_keeping_mtime(const fs::path& file) {
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char first = 0;
    ASSERT_EQ(::pread(fd, &first, 1, 0), 1);
    first = static_cast<char>(first ^ 1);
    ASSERT_EQ(::pwrite(fd, &first, 1, 0), 1);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(after.st_size, before.st_size);
}

TEST_F(StreamedChunk, ChunksCommitAsBufferedOnesAndTheFinishReadsNothing) {
    const std::size_t first = 2 * BODY_PIECE_SIZE + 5;
    auto sink = open(0, first);
    ASSERT_NE(sink, nullptr);
    feed(*sink, std::string_view(bytes).substr(0, first));
    // Nothing of the chunk is logged before its body is in.
    EXPECT_EQ(receiver_log().find("write_chunk_prepare upload_id"), std::string::npos);
    const Answer one = route(0, std::move(sink), first);
    ASSERT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body, (json{{"received_bytes", first}, {"resource_id", "r-1"}, {"size", bytes.size()},
                              {"status", "uploading"}}));
    EXPECT_EQ(stored_resource("r-1")->received_bytes, first);
    EXPECT_TRUE(locked()->chunk_writes_in_flight.empty());

    const Answer two = stream(first, std::string_view(bytes).substr(first));
    ASSERT_EQ(two.status, 200) << two.text;
    EXPECT_EQ(file_bytes(staging_file), bytes);
    const std::string log = receiver_log();
    const auto prepared = log.find(fmt::format("write_chunk_prepare upload_id={} resource_id=r-1 offset={}", upload_id, first));
    const auto done = log.find(fmt::format("write_chunk_file_done upload_id={} resource_id=r-1 offset={}", upload_id, first));
    const auto committed = log.find(fmt::format("write_chunk_commit upload_id={} resource_id=r-1 offset={}", upload_id, first));
    EXPECT_LT(prepared, done) << log;
    EXPECT_LT(done, committed) << log;
    EXPECT_NE(committed, std::string::npos) << log;
    expect_ledger_consistent();

    const std::uint64_t read_before = bytes_read_by_process();
    const Answer verified = finish(upload_id, "r-1");
    ASSERT_EQ(verified.status, 200) << verified.text;
    EXPECT_EQ(verified.body["status"], "verified");
    EXPECT_LT(bytes_read_by_process() - read_before, bytes.size());  // the digest of the chunks did
    EXPECT_TRUE(locked()->staging_digests.empty());
}

TEST_F(StreamedChunk, TheFileIsReadWhenTheKeptDigestMayNotHold) {
    // After a restart nothing is kept: the finish reads the file.
    ASSERT_EQ(stream(0, bytes).status, 200);
    load();
    std::uint64_t read_before = bytes_read_by_process();
    const Answer after_restart = finish(upload_id, "r-1");
    ASSERT_EQ(after_restart.status, 200) << after_restart.text;
    EXPECT_GE(bytes_read_by_process() - read_before, bytes.size());

    // A file another program rewrote between two chunks: its first byte is no longer the
    // phone's, and the digest carried on would not see it.
    const Answer second = send_manifest(manifest(json::array({entry("r-2", bytes, "IMG_0002.HEIC")})));
    ASSERT_EQ(second.status, 200) << second.text;
    upload_id = second.body["upload_id"];
    const auto second_file = staging() / upload_id / "r-2";
    const auto send = [&](std::uint64_t offset, std::string_view body) { return send_to("r-2", offset, body); };
    ASSERT_EQ(send(0, std::string_view(bytes).substr(0, 1000)).status, 200);
    std::string changed = file_bytes(second_file);
    changed[0] = static_cast<char>(changed[0] ^ 1);
    {
        std::ofstream(second_file.string() + ".new", std::ios::binary) << changed;
    }
    fs::rename(second_file.string() + ".new", second_file);
    ASSERT_EQ(send(1000, std::string_view(bytes).substr(1000)).status, 200);
    const Answer mismatch = finish(upload_id, "r-2");
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.error(), "sha256 mismatch");
}

TEST_F(StreamedChunk, AByteChangedInPlaceWithItsTimePutBackIsFound) {
    struct Case {
        const char* name;
        std::uint64_t changed_after;  // the bytes sent when the file is changed
    };
    const std::vector<Case> cases = {{"after the last chunk", bytes.size()}, {"between two chunks", 1000}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("r-changed-{}", ++n);
        const Answer opened =
            send_manifest(manifest(json::array({entry(id, bytes, fmt::format("IMG_100{}.HEIC", n))})));
        ASSERT_EQ(opened.status, 200) << opened.text;
        upload_id = opened.body["upload_id"];
        const fs::path file = staging() / upload_id / id;
        ASSERT_EQ(send_to(id, 0, std::string_view(bytes).substr(0, c.changed_after)).status, 200);
        change_first_byte_keeping_mtime(file);
        if (c.changed_after < bytes.size()) {
            ASSERT_EQ(send_to(id, c.changed_after, std::string_view(bytes).substr(c.changed_after)).status, 200);
        }
        const Answer done = finish(upload_id, id);
        EXPECT_EQ(done.status, 400) << done.text;
        EXPECT_EQ(done.error(), "sha256 mismatch");
        EXPECT_EQ(record(id).status, "failed");
    }
}

TEST_F(StreamedChunk, WhereTimesAreCoarseTheFinishReadsTheFile) {
    ASSERT_EQ(stream(0, bytes).status, 200);
    const FileSystemMagicScope vfat(0x4D44);
    const std::uint64_t read_before = bytes_read_by_process();
    const Answer verified = finish(upload_id, "r-1");
    ASSERT_EQ(verified.status, 200) << verified.text;
    EXPECT_GE(bytes_read_by_process() - read_before, bytes.size());

    struct Kind {
        std::int64_t magic;
        bool fine;
    };
    const std::vector<Kind> kinds = {{0xEF53, true},       {0x58465342, true},  {0x9123683E, true},
                                     {0x01021994, true},   {0x4D44, false},     {0x2011BAB0, false},
                                     {0x5346544E, false},  {0x65735546, false}, {0x6969, false},
                                     {0xFF534D42, false},  {0, false}};
    for (const auto& kind : kinds) {
        EXPECT_EQ(file_system_keeps_fine_times(kind.magic), kind.fine) << std::hex << kind.magic;
    }
}

TEST_F(StreamedChunk, ABodyCutOffGivesItsReservationBack) {
    {
        auto sink = open(0, bytes.size());
        ASSERT_NE(sink, nullptr);
        EXPECT_TRUE(locked()->chunk_writes_in_flight.contains("r-1"));
        sink->take(std::string_view(bytes).substr(0, BODY_PIECE_SIZE));
    }  // the connection went: the request never reached its route
    EXPECT_TRUE(locked()->chunk_writes_in_flight.empty());
    EXPECT_TRUE(locked()->chunk_write_claims.empty());
    EXPECT_EQ(record("r-1").received_bytes, 0u);
    EXPECT_EQ(record("r-1").status, "pending");
    const Answer resent = stream(0, bytes);
    ASSERT_EQ(resent.status, 200) << resent.text;
    EXPECT_EQ(file_bytes(staging_file), bytes);
}

TEST_F(StreamedChunk, AResendTakesOverAChunkStillWaitingForBytes) {
    const std::string_view body = bytes;
    auto stale = open(0, body.size());
    ASSERT_NE(stale, nullptr);
    stale->take(std::string(BODY_PIECE_SIZE, 'x'));  // bytes that are not the phone's

    // The phone's resend on another connection takes the chunk over.
    auto resend = open(0, body.size());
    ASSERT_NE(resend, nullptr);
    stale->take(std::string(BODY_PIECE_SIZE, 'y'));  // written nowhere now
    feed(*resend, body);
    const Answer taken = route(0, std::move(resend), body.size());
    ASSERT_EQ(taken.status, 200) << taken.text;
    EXPECT_EQ(taken.body["received_bytes"], body.size());
    EXPECT_EQ(file_bytes(staging_file), bytes);

    // The stale one, once its body is in, is a chunk that lost the race.
    stale->take(std::string(body.size() - 2 * BODY_PIECE_SIZE, 'z'));
    const Answer late = route(0, std::move(stale), body.size());
    EXPECT_EQ(late.status, 200) << late.text;
    EXPECT_EQ(late.body["received_bytes"], body.size());
    EXPECT_EQ(file_bytes(staging_file), bytes);
    EXPECT_TRUE(locked()->chunk_writes_in_flight.empty());
    EXPECT_EQ(finish(upload_id, "r-1").status, 200);
}

TEST_F(StreamedChunk, AChunkWhoseBytesAllCameIsNotTakenOver) {
    auto whole = open(0, 1000);
    ASSERT_NE(whole, nullptr);
    feed(*whole, std::string_view(bytes).substr(0, 1000));
    // Its sync and commit are still to come: a resend now gets no sink and waits its turn.
    EXPECT_EQ(open(0, 1000), nullptr);
    EXPECT_EQ(send_chunk(upload_id, "r-1", 0, bytes.substr(0, 1000)).status, 503);
    ASSERT_EQ(route(0, std::move(whole), 1000).status, 200);
    const Answer resent = stream(0, std::string_view(bytes).substr(0, 1000));  // now below the count
    EXPECT_EQ(resent.status, 200);
    EXPECT_EQ(resent.body["received_bytes"], 1000);
}

TEST_F(StreamedChunk, AFailedWriteIsAnsweredOnceTheBodyIsInAndTheResendIsTaken) {
    ASSERT_EQ(stream(0, std::string_view(bytes).substr(0, 100)).status, 200);
    Answer full;
    {
        sys::FaultScope no_space(sys::Op::write, 1, ENOSPC);  // the chunk's first piece
        full = stream(100, std::string_view(bytes).substr(100, 2 * BODY_PIECE_SIZE));
    }
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.error_code(), "insufficient_storage");
    EXPECT_NE(full.error().find("unable to write chunk"), std::string::npos) << full.error();
    EXPECT_EQ(record("r-1").received_bytes, 100u);
    EXPECT_EQ(stored_resource("r-1")->received_bytes, 100u);
    EXPECT_TRUE(locked()->chunk_writes_in_flight.empty());
    EXPECT_NE(receiver_log().find(fmt::format("write_chunk_file_failed upload_id={} resource_id=r-1 offset=100", upload_id)),
              std::string::npos);
    ASSERT_EQ(stream(100, std::string_view(bytes).substr(100)).status, 200);
    EXPECT_EQ(file_bytes(staging_file), bytes);
    EXPECT_EQ(finish(upload_id, "r-1").status, 200);
}

TEST_F(StreamedChunk, ChunksThatWouldNotBeWrittenGetNoSink) {
    ASSERT_EQ(stream(0, std::string_view(bytes).substr(0, 100)).status, 200);
    EXPECT_EQ(open(0, 100), nullptr);     // a resend: acknowledged from memory
    EXPECT_EQ(open(500, 100), nullptr);   // not contiguous
    EXPECT_EQ(open(100, bytes.size()), nullptr);  // past the size
    EXPECT_EQ(open_route_body_sink(table, head(100, OTHER_PHONE_TOKEN), 100, core), nullptr);
    HttpRequest bad_offset = head(100);
    bad_offset.target += "x";
    EXPECT_EQ(open_route_body_sink(table, bad_offset, 100, core), nullptr);
    EXPECT_TRUE(locked()->chunk_writes_in_flight.empty());
    EXPECT_EQ(receiver_log().find("offset=500"), std::string::npos);  // refused silently at the head
}

}  // namespace
}  // namespace kestrova::native_receiver
