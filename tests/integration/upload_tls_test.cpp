// Uploads from outside: a phone speaks TLS to `kestrova-receiver serve` on loopback. It pairs,
// sends a manifest for files of several sizes (one spanning three chunks), the chunks and the
// finishes, and the files land in the archive folder of each rule with their bytes; a second
// manifest of the same content asks for nothing, and a file that failed its digest is sent again
// under its id. The harness is killed with SIGKILL in the middle of a chunk and of a finish, and
// the upload resumes after a restart; killed after a manifest was saved but before the phone got
// its answer, the phone's next manifest takes the stale one over. On a size-limited
// tmpfs of the test's own, a full volume refuses a manifest and a chunk with 507 and the upload
// resumes once room is made.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/identifiers.hpp"
#include "integration/phone_session.hpp"
#include "integration/serve_process.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using kestrova::testing::CHUNK;
using kestrova::testing::media_bytes;
using kestrova::testing::media_entry;
using kestrova::testing::media_manifest;
using kestrova::testing::Phone;
using kestrova::testing::PhoneAnswer;
using kestrova::testing::ScratchFolder;
using kestrova::testing::ServeProcess;

constexpr std::string_view SEEDED_TOKEN = "ks2-seededseededseededseededseededseededseede";

struct MediaFile {
    std::string resource_id;
    std::string filename;
    std::string captured_at;
    std::string bytes;
    std::string relative_path;  // where the rule yyyy-mm puts it
};

class PhoneUpload : public ::testing::Test {
protected:
    void SetUp() override { use_backup_root(scratch / "space"); }

    void use_backup_root(fs::path root) {
        backup_root = std::move(root);
        fs::create_directories(backup_root);
    }

    void start(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--port", "0"});
        serve = std::make_unique<ServeProcess>(backup_root, scratch / "data", scratch / "serve.err", extra);
        ASSERT_TRUE(serve->started()) << kestrova::testing::read_text(scratch / "serve.err");
        phone.port = serve->port();
    }
    // SIGKILL, as a crash or a pulled plug ends the receiver.
    void kill() { serve.reset(); }

    // Pairs with the code the harness shows. A harness that does not show it is stopped, the
    // phone's token hash put into the store as a pairing would, and the harness started again.
    void pair(std::vector<std::string> extra = {}) {
        if (serve->ready.contains("pairing_code")) {
            ASSERT_TRUE(phone.pair(serve->ready["pairing_code"].get<std::string>()));
            return;
        }
        ASSERT_EQ(serve->stop(), 0);
        {
            auto core = NativeReceiverCore::load_with_archive_rule("", backup_root,
                                                                   receiver_metadata_folder(backup_root) / "tmp", "",
                                                                   "", std::nullopt, "yyyy-mm");
            ASSERT_TRUE(core) << core.error();
            NativeDevice device;
            device.client_device_id = "phone-1";
            device.client_device_name = "Alice's iPhone";
            device.paired_at = "2025-01-01T00:00:00Z";
            core->devices.emplace("phone-1", device);
            core->token_hashes.emplace(token_hash(SEEDED_TOKEN), "phone-1");
            ASSERT_TRUE(core->save());
        }
        start(std::move(extra));
        phone.token = SEEDED_TOKEN;
    }

    std::map<std::string, std::string> stored_statuses() {
        std::map<std::string, std::string> statuses;
        for (const auto& row : native_receiver::testing::query_rows(
                 receiver_store_path(backup_root), "SELECT resource_id || '=' || status FROM resource_state")) {
            const auto eq = row.find('=');
            statuses[row.substr(0, eq)] = row.substr(eq + 1);
        }
        return statuses;
    }

    // Opens an upload of the files; its id.
    std::string open_upload(const std::vector<MediaFile>& files) {
        json entries = json::array();
        for (const auto& file : files) entries.push_back(media_entry(file.resource_id, file.bytes, file.filename, file.captured_at));
        const PhoneAnswer opened = phone.manifest(media_manifest(entries));
        EXPECT_EQ(opened.status, 200) << opened.text;
        return opened.body.value("upload_id", "");
    }

    // Sends every chunk of the file and finishes it: verified, safe to clean up on the phone, in
    // its place with its bytes.
    void send_and_finish(const std::string& upload_id, const MediaFile& file) {
        ASSERT_TRUE(phone.send_from(upload_id, file.resource_id, file.bytes));
        const PhoneAnswer done = phone.finish(upload_id, file.resource_id);
        ASSERT_EQ(done.status, 200) << done.text;
        EXPECT_EQ(done.body["status"], "verified");
        EXPECT_EQ(done.body["cleanup_safe"], true);
        EXPECT_EQ(done.body["storage_relative_path"], file.relative_path);
        EXPECT_EQ(done.body["final_path"], (backup_root / file.relative_path).string());
        EXPECT_EQ(native_receiver::testing::file_bytes(backup_root / file.relative_path), file.bytes);
    }

    ScratchFolder scratch;
    fs::path backup_root;
    std::unique_ptr<ServeProcess> serve;
    Phone phone;
};

TEST_F(PhoneUpload, FilesOfEverySizeLandInTheirFoldersAndASecondManifestAsksForNothing) {
    start();
    pair();
    const std::vector<MediaFile> files = {
        {"r-small", "IMG_0001.HEIC", "2023-07-14T09:00:00Z", media_bytes(1000, 1), "2023/07/IMG_0001.HEIC"},
        {"r-mid", "IMG_0002.HEIC", "2022-12-31T23:00:00Z", media_bytes(5 * 1024 * 1024 + 7, 2), "2022/12/IMG_0002.HEIC"},
        {"r-exact", "clip.mov", "2023-07-01T00:00:00Z", media_bytes(CHUNK, 3), "2023/07/clip.mov"},
        {"r-big", "IMG_0003.MOV", "2024-01-02T10:00:00Z", media_bytes(2 * CHUNK + 12345, 4), "2024/01/IMG_0003.MOV"},
    };
    json entries = json::array();
    for (const auto& file : files) entries.push_back(media_entry(file.resource_id, file.bytes, file.filename, file.captured_at));
    const PhoneAnswer opened = phone.manifest(media_manifest(entries));
    ASSERT_EQ(opened.status, 200) << opened.text;
    EXPECT_EQ(opened.body["chunk_size"], CHUNK);
    EXPECT_EQ(opened.body["storage_safety_reserve_bytes"], 2147483648ULL);
    const std::string upload_id = opened.body["upload_id"];
    for (const auto& answer : opened.body["resources"]) EXPECT_EQ(answer["status"], "pending");

    // A chunk past the received bytes is refused and changes nothing.
    const PhoneAnswer gap = phone.chunk(upload_id, "r-small", 5, files[0].bytes.substr(5));
    EXPECT_EQ(gap.status, 400);
    EXPECT_EQ(gap.error(), "chunk offset is not contiguous");

    for (const auto& file : files) {
        SCOPED_TRACE(file.resource_id);
        send_and_finish(upload_id, file);
        if (HasFatalFailure()) return;
    }
    const auto statuses = stored_statuses();
    for (const auto& file : files) EXPECT_EQ(statuses.at(file.resource_id), "verified");
    EXPECT_TRUE(fs::is_empty(receiver_metadata_folder(backup_root) / "tmp" / upload_id));

    // The same content again: all of it is already stored.
    const PhoneAnswer again = phone.manifest(media_manifest(entries));
    ASSERT_EQ(again.status, 200) << again.text;
    EXPECT_EQ(again.body["remaining_bytes_reserved"], 0);
    for (const auto& answer : again.body["resources"]) {
        EXPECT_EQ(answer["status"], "verified");
        EXPECT_EQ(answer["reused"], true);
        EXPECT_EQ(answer["upload_id"], upload_id);
    }
    EXPECT_EQ(stored_statuses(), statuses);

    // A file whose declared digest is not its content's: failed, and nothing is committed.
    const std::string bad = media_bytes(3000, 9);
    json wrong = media_entry("r-wrong", bad, "WRONG.HEIC");
    wrong["sha256"] = sha256_hex(media_bytes(3000, 10));
    const PhoneAnswer wrong_opened = phone.manifest(media_manifest(json::array({wrong})));
    ASSERT_EQ(wrong_opened.status, 200) << wrong_opened.text;
    const std::string wrong_upload = wrong_opened.body["upload_id"];
    ASSERT_TRUE(phone.send_from(wrong_upload, "r-wrong", bad));
    const PhoneAnswer mismatch = phone.finish(wrong_upload, "r-wrong");
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.error(), "sha256 mismatch");
    EXPECT_EQ(phone.resource_status(wrong_upload, "r-wrong")["status"], "failed");
    EXPECT_FALSE(fs::exists(backup_root / "2023" / "07" / "WRONG.HEIC"));
    EXPECT_EQ(stored_statuses().at("r-wrong"), "failed");

    // Its bytes are only acknowledged now; sent again with the right digest it starts over.
    EXPECT_EQ(phone.chunk(wrong_upload, "r-wrong", 0, bad).body["status"], "failed");
    const PhoneAnswer resent = phone.manifest(media_manifest(json::array({media_entry("r-wrong", bad, "WRONG.HEIC")})));
    ASSERT_EQ(resent.status, 200) << resent.text;
    const std::string resent_upload = resent.body["upload_id"];
    EXPECT_EQ(resent.body["resources"][0]["received_bytes"], 0);
    ASSERT_TRUE(phone.send_from(resent_upload, "r-wrong", bad));
    const PhoneAnswer mended = phone.finish(resent_upload, "r-wrong");
    ASSERT_EQ(mended.status, 200) << mended.text;
    EXPECT_EQ(native_receiver::testing::file_bytes(backup_root / "2023" / "07" / "WRONG.HEIC"), bad);
    EXPECT_EQ(stored_statuses().at("r-wrong"), "verified");

    EXPECT_EQ(serve->stop(), 0);
}

TEST_F(PhoneUpload, YearAndFlatRulesPlaceTheFileInTheirFolders) {
    for (const auto& [rule, relative] : {std::pair{"yyyy", "2023/IMG_0001.HEIC"}, std::pair{"flat", "IMG_0001.HEIC"}}) {
        SCOPED_TRACE(rule);
        use_backup_root(scratch / rule);
        start({"--archive-rule", rule});
        pair({"--archive-rule", rule});
        const std::string bytes = media_bytes(CHUNK + 100, 5);
        const std::string upload_id = open_upload({{"r-1", "IMG_0001.HEIC", "2023-07-14T09:00:00Z", bytes, ""}});
        ASSERT_TRUE(phone.send_from(upload_id, "r-1", bytes));
        const PhoneAnswer done = phone.finish(upload_id, "r-1");
        ASSERT_EQ(done.status, 200) << done.text;
        EXPECT_EQ(done.body["storage_relative_path"], relative);
        EXPECT_EQ(native_receiver::testing::file_bytes(backup_root / relative), bytes);
        EXPECT_EQ(phone.status(upload_id).body["storage_path_pattern"], rule == std::string("flat") ? "." : "YYYY");
        EXPECT_EQ(serve->stop(), 0);
    }
}

// Under the flat rule, files named like the receiver's own metadata, a name and an id longer
// than the disk takes in one name, and a name of dots only: each is verified, lands under a
// name of its own and is still there, whole, after the receiver is started again.
TEST_F(PhoneUpload, NamesTheDiskOrTheReceiverWouldNotKeepStillLandAndLast) {
    use_backup_root(scratch / "flat");
    start({"--archive-rule", "flat"});
    pair({"--archive-rule", "flat"});
    const std::string long_id(300, 'i');
    const std::vector<MediaFile> files = {
        {"r-report", "DeviceInfos.md", "2023-07-14T09:00:00Z", media_bytes(1000, 21), "DeviceInfos-1.md"},
        {"r-index", "kestrova_native_index.json", "2023-07-14T09:00:00Z", media_bytes(1100, 22),
         "kestrova_native_index-1.json"},
        {"r-long-name", std::string(300, 'n') + ".HEIC", "2023-07-14T09:00:00Z", media_bytes(1200, 23),
         std::string(217, 'n') + ".HEIC"},
        {long_id, "IMG_0004.HEIC", "2023-07-14T09:00:00Z", media_bytes(CHUNK + 5, 24), "IMG_0004.HEIC"},
        {"r-dots", "...", "2023-07-14T09:00:00Z", media_bytes(1300, 25), "resource.bin"},
    };
    const std::string upload_id = open_upload(files);
    ASSERT_FALSE(upload_id.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename.substr(0, 40));
        send_and_finish(upload_id, file);
        if (HasFatalFailure()) return;
    }

    ASSERT_EQ(serve->stop(), 0);
    start({"--archive-rule", "flat"});
    const auto statuses = stored_statuses();
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename.substr(0, 40));
        EXPECT_EQ(native_receiver::testing::file_bytes(backup_root / file.relative_path), file.bytes);
        EXPECT_EQ(statuses.at(file.resource_id), "verified");
        EXPECT_EQ(phone.resource_status(upload_id, file.resource_id)["status"], "verified");
    }
    EXPECT_EQ(serve->stop(), 0);
}

TEST_F(PhoneUpload, KilledInTheMiddleOfAChunkOrAFinishTheUploadResumes) {
    start();
    pair();
    const std::string bytes = media_bytes(2 * CHUNK + 4096, 7);
    const std::string upload_id = open_upload({{"r-1", "IMG_0001.HEIC", "2023-07-14T09:00:00Z", bytes, ""}});
    ASSERT_EQ(phone.chunk(upload_id, "r-1", 0, bytes.substr(0, CHUNK)).status, 200);

    // Killed while the second chunk's body is still arriving.
    {
        kestrova::testing::LoopbackClient client(phone.port, kestrova::testing::LoopbackClient::Mode::Tls);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(kestrova::testing::http_request(
            "PUT", fmt::format("/api/v1/uploads/{}/resources/r-1/chunk?offset={}", upload_id, CHUNK), phone.token, CHUNK)));
        ASSERT_TRUE(client.send(std::string_view(bytes).substr(CHUNK, CHUNK / 2)));
        std::this_thread::sleep_for(50ms);
        kill();
    }
    start();
    const json resumed = phone.resource_status(upload_id, "r-1");
    EXPECT_EQ(resumed["received_bytes"], CHUNK);

    // Killed at once after the whole second chunk went out: wherever that caught the receiver,
    // the status tells where to go on.
    {
        kestrova::testing::LoopbackClient client(phone.port, kestrova::testing::LoopbackClient::Mode::Tls);
        ASSERT_TRUE(client.send(kestrova::testing::http_request(
            "PUT", fmt::format("/api/v1/uploads/{}/resources/r-1/chunk?offset={}", upload_id, CHUNK), phone.token, CHUNK)));
        ASSERT_TRUE(client.send(std::string_view(bytes).substr(CHUNK, CHUNK)));
        kill();
    }
    start();
    const std::uint64_t offset = phone.resource_status(upload_id, "r-1")["received_bytes"].get<std::uint64_t>();
    EXPECT_TRUE(offset == CHUNK || offset == 2 * CHUNK) << offset;
    ASSERT_TRUE(phone.send_from(upload_id, "r-1", bytes, offset));

    // Killed during finishes, at different moments: afterwards there is a verified final file
    // with the right bytes or the complete staging file, never a partial or lost one.
    const fs::path final_path = backup_root / "2023" / "07" / "IMG_0001.HEIC";
    const fs::path staging_file = receiver_metadata_folder(backup_root) / "tmp" / upload_id / "r-1";
    bool verified = false;
    for (const auto delay : {0ms, 2ms, 10ms, 40ms, 150ms}) {
        if (verified) break;
        SCOPED_TRACE(delay.count());
        {
            kestrova::testing::LoopbackClient client(phone.port, kestrova::testing::LoopbackClient::Mode::Tls);
            ASSERT_TRUE(client.send(kestrova::testing::http_request(
                "POST", fmt::format("/api/v1/uploads/{}/resources/r-1/finish", upload_id), phone.token, 0)));
            std::this_thread::sleep_for(delay);
            kill();
        }
        start();
        const json state = phone.resource_status(upload_id, "r-1");
        if (state["status"] == "verified") {
            verified = true;
            EXPECT_EQ(state["final_path"], final_path.string());
            EXPECT_EQ(native_receiver::testing::file_bytes(final_path), bytes);
            EXPECT_FALSE(fs::exists(staging_file));
        } else {
            EXPECT_EQ(state["status"], "uploading") << state.dump();
            EXPECT_EQ(state["received_bytes"], bytes.size());
            EXPECT_EQ(native_receiver::testing::file_bytes(staging_file), bytes);
            if (fs::exists(final_path)) {
                EXPECT_EQ(native_receiver::testing::file_bytes(final_path), bytes);
            }
        }
    }
    const PhoneAnswer done = phone.finish(upload_id, "r-1");
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(done.body["final_path"], final_path.string());
    EXPECT_EQ(native_receiver::testing::file_bytes(final_path), bytes);
    EXPECT_EQ(stored_statuses().at("r-1"), "verified");
    EXPECT_EQ(serve->stop(), 0);
}

TEST_F(PhoneUpload, ManifestWhoseAnswerAKillCutOffIsTakenOverByTheNextOne) {
    start();
    pair();
    const std::string bytes = media_bytes(CHUNK + 777, 12);
    const json entries = json::array({media_entry("r-1", bytes, "IMG_0001.HEIC")});
    const std::string body = media_manifest(entries).dump();

    // The manifest is saved, and the receiver is killed before its answer reaches the phone.
    {
        kestrova::testing::LoopbackClient client(phone.port, kestrova::testing::LoopbackClient::Mode::Tls);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(kestrova::testing::http_request("POST", "/api/v1/manifest", phone.token, body.size())));
        ASSERT_TRUE(client.send(body));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!stored_statuses().contains("r-1") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        kill();
    }
    ASSERT_EQ(stored_statuses().at("r-1"), "pending");
    start();

    // The phone, which never learned the upload id, sends the manifest again.
    const PhoneAnswer again = phone.manifest(media_manifest(entries));
    ASSERT_EQ(again.status, 200) << again.text;
    const std::string upload_id = again.body["upload_id"];
    EXPECT_EQ(again.body["resources"][0]["status"], "pending");
    const std::string log = kestrova::testing::read_text(receiver_metadata_folder(backup_root) / "logs" / "receiver.log");
    // The stale record no longer holds space: nothing was owed before this manifest.
    EXPECT_NE(log.find(fmt::format("create_upload accepted upload_id={} device_id=phone-1 device_name=Alice's iPhone "
                                   "accepted_resources=1 total_bytes={} outstanding_before=0 ",
                                   upload_id, bytes.size())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("create_upload restarted upload_id={} resource_id=r-1 previous_upload_id=", upload_id)),
              std::string::npos);
    EXPECT_EQ(native_receiver::testing::query_rows(receiver_store_path(backup_root),
                                                   "SELECT DISTINCT upload_id FROM resource_state"),
              std::vector<std::string>{upload_id});

    ASSERT_TRUE(phone.send_from(upload_id, "r-1", bytes));
    const PhoneAnswer done = phone.finish(upload_id, "r-1");
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(native_receiver::testing::file_bytes(backup_root / "2023" / "07" / "IMG_0001.HEIC"), bytes);
    EXPECT_EQ(stored_statuses().at("r-1"), "verified");
    EXPECT_EQ(serve->stop(), 0);
}

// A tmpfs of the given size mounted on a folder for the test's lifetime.
class TmpfsMount {
public:
    TmpfsMount(const fs::path& where, std::uint64_t bytes) : where_(where) {
        fs::create_directories(where_);
        const std::string options = fmt::format("size={},mode=0755", bytes);
        if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path where_;
    bool mounted_ = false;
    std::string error_;
};

std::uint64_t available_bytes(const fs::path& path) {
    struct statvfs stats;
    if (::statvfs(path.c_str(), &stats) != 0) return 0;
    return static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
}

TEST_F(PhoneUpload, FullVolumeRefusesManifestAndChunkAndTheUploadResumesOnceRoomIsMade) {
    constexpr std::uint64_t RESERVE = 2147483648ULL;
    constexpr std::uint64_t MIB = 1024 * 1024;
    // Only the bytes written take memory: the reserve stays empty.
    TmpfsMount volume(scratch / "volume", RESERVE + 64 * MIB);
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << volume.error() << "); skipped";
    use_backup_root(scratch / "volume" / "space");
    start();
    pair();

    // More than the volume can hold beside the reserve: refused, nothing recorded.
    const auto rows_before = native_receiver::testing::query_rows(receiver_store_path(backup_root),
                                                                  "SELECT resource_id FROM resource_state");
    json too_big = media_entry("r-big", "x", "BIG.MOV");
    too_big["size"] = 100 * MIB;
    const PhoneAnswer refused = phone.manifest(media_manifest(json::array({too_big})));
    EXPECT_EQ(refused.status, 507) << refused.text;
    EXPECT_EQ(refused.error_code(), "insufficient_storage");
    EXPECT_TRUE(refused.error().starts_with("backup space needs ")) << refused.error();
    EXPECT_EQ(native_receiver::testing::query_rows(receiver_store_path(backup_root), "SELECT resource_id FROM resource_state"),
              rows_before);
    EXPECT_TRUE(fs::is_empty(receiver_metadata_folder(backup_root) / "tmp"));

    // Room for this one; then a filler leaves too little for what it still owes.
    const std::string bytes = media_bytes(32 * MIB, 11);
    const std::string upload_id = open_upload({{"r-1", "IMG_0001.HEIC", "2023-07-14T09:00:00Z", bytes, ""}});
    ASSERT_FALSE(upload_id.empty());
    ASSERT_EQ(phone.chunk(upload_id, "r-1", 0, bytes.substr(0, CHUNK)).status, 200);
    const fs::path filler = scratch / "volume" / "filler";
    {
        const std::uint64_t leave = RESERVE + 8 * MIB;  // below the 16 MiB still owed plus the reserve
        const std::uint64_t fill = available_bytes(scratch / "volume") - leave;
        std::ofstream out(filler, std::ios::binary);
        const std::string block(MIB, 'f');
        for (std::uint64_t written = 0; written < fill; written += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), fill - written)));
        }
    }
    const PhoneAnswer full = phone.chunk(upload_id, "r-1", CHUNK, bytes.substr(CHUNK));
    EXPECT_EQ(full.status, 507) << full.text;
    EXPECT_EQ(full.error_code(), "insufficient_storage");
    // The store stays readable, by the receiver and from outside.
    EXPECT_EQ(phone.resource_status(upload_id, "r-1")["received_bytes"], CHUNK);
    EXPECT_EQ(stored_statuses().at("r-1"), "uploading");

    fs::remove(filler);
    ASSERT_TRUE(phone.send_from(upload_id, "r-1", bytes, CHUNK));
    const PhoneAnswer done = phone.finish(upload_id, "r-1");
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(native_receiver::testing::file_bytes(backup_root / "2023" / "07" / "IMG_0001.HEIC"), bytes);
    EXPECT_EQ(serve->stop(), 0);
}

}  // namespace
}  // namespace kestrova::native_receiver
