// Finish: verification of size and digest, the commit into the archive folder of each rule
// under a name that overwrites nothing, the answers of a repeated or concurrent finish, and
// what a failed rename or save leaves behind (always a staging file or a verified final file).

#include <cerrno>
#include <thread>

#include <fcntl.h>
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

using Finish = UploadTest;

// The plain path through finish: the bytes are verified, the file leaves staging for the archive,
// and the record in the store names its new place.
TEST_F(Finish, VerifiedFileLandsInItsMonthFolderAndTheStoreSaysVerified) {
    const std::string bytes = content(5000);
    const std::string upload_id = upload_whole("r-1", bytes);
    const fs::path staging_file = staging() / upload_id / "r-1";

    const Answer done = finish(upload_id, "r-1");
    ASSERT_EQ(done.status, 200) << done.text;
    const fs::path final_path = root() / "2023" / "07" / "IMG_0001.HEIC";
    // The full answer, compared as a whole. The absolute and the relative path name the same file,
    // and storage_date_source says which date chose the folder.
    const json expected = {{"cleanup_safe", true},
                           {"final_path", final_path.string()},
                           {"resource_id", "r-1"},
                           {"sha256", sha256_hex(bytes)},
                           {"size", 5000},
                           {"status", "verified"},
                           {"storage_date_source", "captured_at"},
                           {"storage_relative_path", "2023/07/IMG_0001.HEIC"},
                           {"upload_id", upload_id}};
    EXPECT_EQ(done.body, expected);
    EXPECT_EQ(file_bytes(final_path), bytes);
    // The file is moved and not copied, so nothing stays behind in staging.
    EXPECT_FALSE(fs::exists(staging_file));
    const auto stored = stored_resource("r-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "verified");
    EXPECT_EQ(stored->final_path, final_path.string());
    EXPECT_EQ(stored->last_saved_received_bytes, 5000u);
    expect_ledger_consistent();
    EXPECT_NE(receiver_log().find(fmt::format("finish_resource upload_id={} resource_id=r-1 received_bytes=5000 size=5000 "
                                              "storage_date_source=captured_at verification_elapsed_ms=",
                                              upload_id)),
              std::string::npos);

    // A repeated finish gives the same answer and changes nothing.
    const auto rows = resource_rows(root());
    const Answer again = finish(upload_id, "r-1");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, expected);
    // The stored rows are compared as they are, so a repeated finish that saved the record again
    // with other values would show.
    EXPECT_EQ(resource_rows(root()), rows);
    EXPECT_EQ(file_bytes(final_path), bytes);
}

// One case: the archive rule, a change to the manifest entry before it is sent, and the relative
// path and date source that finish must answer.
struct Placement {
    const char* name;
    std::string rule;
    std::function<void(json&)> dates;
    std::string relative_path;
    std::string source;
};

TEST_F(Finish, ArchiveRuleAndDatesChooseTheFolder) {
    const std::vector<Placement> cases = {
        {"year and month", "yyyy-mm",
         [](json& e) {
             // The spaces are trimmed before the value is used. Year and month differ from the
             // 2023/07 of the capture time, so the folder shows which of the two was taken.
             e["captured_year"] = " 2021 ";
             e["captured_month"] = "03";
         },
         "2021/03/IMG_0001.HEIC", "captured_year_month"},
        {"a one-digit month falls to the capture time", "yyyy-mm",
         [](json& e) {
             // Year and month count together: with the month refused, the valid year is not used
             // either. The folder would be 2023 both ways, so it is the source that proves the
             // fallback.
             e["captured_year"] = "2023";
             e["captured_month"] = "7";
         },
         "2023/07/IMG_0001.HEIC", "captured_at"},
        {"month 13 too", "yyyy-mm",
         [](json& e) {
             // Two digits are not enough, the month must exist as well; otherwise a folder 2023/13
             // would appear.
             e["captured_year"] = "2023";
             e["captured_month"] = "13";
         },
         "2023/07/IMG_0001.HEIC", "captured_at"},
        {"no capture date: the upload's creation", "yyyy-mm", [](json& e) { e.erase("captured_at"); },
         "2024/02/IMG_0001.HEIC", "upload_created_at"},
        {"year folders", "yyyy", [](json&) {}, "2023/IMG_0001.HEIC", "captured_at"},
        {"flat", "flat", [](json&) {}, "IMG_0001.HEIC", "captured_at"},
        {"an unknown rule is year and month", "weekly", [](json&) {}, "2023/07/IMG_0001.HEIC", "captured_at"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule is changed on the running receiver, case by case, and no restart is needed for
        // it to count.
        locked()->archive_rule = c.rule;
        const std::string id = fmt::format("r-{}", ++n);
        // A different seed for each case keeps the contents apart, so the comparison below cannot
        // be satisfied by the file of another case.
        const std::string bytes = content(100, static_cast<char>('a' + n));
        json one = entry(id, bytes);
        c.dates(one);
        const std::string upload_id = upload_whole(id, bytes, one);
        const Answer done = finish(upload_id, id);
        ASSERT_EQ(done.status, 200) << done.text;
        EXPECT_EQ(done.body["storage_relative_path"], c.relative_path);
        EXPECT_EQ(done.body["storage_date_source"], c.source);
        EXPECT_EQ(file_bytes(root() / c.relative_path), bytes);
        fs::remove(root() / c.relative_path);  // the next case wants the same name
    }
}

TEST_F(Finish, WrongDigestOrShortFileFailsTheResourceAndCommitsNothing) {
    const std::string bytes = content(300);
    json wrong = entry("r-1", bytes);
    // The digest belongs to other content of the same 300 bytes, so the size check passes and the
    // digest alone decides.
    wrong["sha256"] = sha256_hex(content(300, 'q'));
    const std::string upload_id = upload_whole("r-1", bytes, wrong);
    const fs::path staging_file = staging() / upload_id / "r-1";

    const Answer mismatch = finish(upload_id, "r-1");
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.error(), "sha256 mismatch");
    EXPECT_FALSE(mismatch.error_code());
    // The reason is kept in the record and not just sent in the answer.
    const NativeResource failed = record("r-1");
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, "sha256 mismatch");
    EXPECT_FALSE(failed.final_path);
    EXPECT_EQ(stored_resource("r-1")->status, "failed");
    // The staged bytes survive the failure, and no folder for the month is made in the archive.
    EXPECT_EQ(file_bytes(staging_file), bytes);
    EXPECT_FALSE(fs::exists(root() / "2023"));
    expect_ledger_consistent();

    // Finished before all bytes arrived.
    const std::string more = content(300, 'm');
    const Answer opened = send_manifest(manifest(json::array({entry("r-2", more)})));
    const std::string second = opened.body["upload_id"];
    // 100 of 300 bytes: the digest would be wrong as well, but the answer names the size.
    ASSERT_EQ(send_chunk(second, "r-2", 0, more.substr(0, 100)).status, 200);
    const Answer early = finish(second, "r-2");
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.error(), "size mismatch");
    EXPECT_EQ(record("r-2").status, "failed");
    // The rest of the bytes and a new finish still complete it.
    ASSERT_EQ(send_chunk(second, "r-2", 100, more.substr(100)).status, 200);
    EXPECT_EQ(record("r-2").status, "uploading");
    EXPECT_EQ(finish(second, "r-2").status, 200);

    // Without any staging file.
    const Answer opened_third = send_manifest(manifest(json::array({entry("r-3", "abc")})));
    // No chunk was sent for r-3, so there is nothing in staging to verify.
    const Answer missing = finish(opened_third.body["upload_id"].get<std::string>(), "r-3");
    EXPECT_EQ(missing.error(), "temp file is missing");
}

TEST_F(Finish, WhoMayFinish) {
    const std::string upload_id = upload_whole("r-1", "abc");
    EXPECT_EQ(finish(upload_id, "r-1", std::nullopt).status, 401);
    EXPECT_EQ(finish(upload_id, "r-1", OTHER_PHONE_TOKEN).error(), "upload does not belong to paired device");
    EXPECT_EQ(finish("upload-none", "r-1").error(), "upload not found");
    EXPECT_EQ(finish(upload_id, "r-2").error(), "resource not found");
    // None of the refused calls started a verification; the resource waits for its finish as
    // before.
    EXPECT_EQ(record("r-1").status, "uploading");
}

TEST_F(Finish, TakenNamesGetTheNextFreeName) {
    // The file is put there directly, without a record in the store: what is on the disk decides
    // whether a name is free, not what the receiver remembers.
    write_file(root() / "2023" / "07" / "IMG_0001.HEIC", "earlier");
    const std::string first = upload_whole("r-1", content(10));
    // The phone gives the same file name each time, and the number counts up from 1 until a free
    // name is found.
    EXPECT_EQ(finish(first, "r-1").body["storage_relative_path"], "2023/07/IMG_0001-1.HEIC");
    const std::string second = upload_whole("r-2", content(11));
    EXPECT_EQ(finish(second, "r-2").body["storage_relative_path"], "2023/07/IMG_0001-2.HEIC");
    EXPECT_EQ(file_bytes(root() / "2023" / "07" / "IMG_0001.HEIC"), "earlier");
}

// Names the phone may give that the disk or the receiver itself would not let stand: each
// file lands under a name of its own, verified, and stays through the device index rewrite of
// its finish and through a restart; the record keeps the phone's name.
TEST_F(Finish, EveryNameThePhoneGivesLandsUnderOneThatLasts) {
    const std::string long_stem(300, 'a');
    // 217 + 6 + 32 = 255 bytes, exactly one file name. The random form carries no extension, so
    // the extension does not count here.
    const std::string kept_stem(217, 'a');  // room for "-file-" and 32 hex digits
    struct Case {
        const char* name;
        std::string rule;
        std::string filename;
        std::string relative_path;
    };
    // The flat rule puts files directly into the backup folder, where some names are kept for the
    // receiver even while nothing has that name. Files stay in place from case to case, which is
    // why the second long name gets "-1".
    const std::vector<Case> cases = {
        {"the old place of the device report", "flat", "DeviceInfos.md", "DeviceInfos-1.md"},
        {"the same in other letter case", "flat", "deviceinfos.MD", "deviceinfos-1.MD"},
        {"the legacy index", "flat", "kestrova_native_index.json", "kestrova_native_index-1.json"},
        {"the legacy staging folder", "flat", ".kestrova_tmp", ".kestrova_tmp-1"},
        {"the visible log folder of older versions", "flat", "logs", "logs-1"},
        {"the thumbnail cache", "flat", ".kestrova-cache", ".kestrova-cache-1"},
        {"in a month folder the name is free", "yyyy-mm", "DeviceInfos.md", "2023/07/DeviceInfos.md"},
        {"300 bytes", "yyyy-mm", long_stem + ".HEIC", "2023/07/" + kept_stem + ".HEIC"},
        {"300 bytes again", "yyyy-mm", long_stem + ".HEIC", "2023/07/" + kept_stem + "-1.HEIC"},
        {"300 bytes at the top", "flat", long_stem + ".mov", kept_stem + ".mov"},
        {"dots only", "yyyy-mm", "...", "2023/07/resource.bin"},
    };
    std::vector<std::pair<std::string, std::string>> landed;  // id, bytes
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        // The folder depends on the rule, and with it whether a name is kept: DeviceInfos.md is
        // refused at the top but free in 2023/07.
        locked()->archive_rule = c.rule;
        const std::string id = fmt::format("r-{}", n);
        const std::string bytes = content(100 + n, static_cast<char>('a' + n));
        const std::string upload_id = upload_whole(id, bytes, entry(id, bytes, c.filename));
        const Answer done = finish(upload_id, id);
        ASSERT_EQ(done.status, 200) << done.text;
        EXPECT_EQ(done.body["status"], "verified");
        EXPECT_EQ(done.body["cleanup_safe"], true);
        EXPECT_EQ(done.body["storage_relative_path"], c.relative_path);
        EXPECT_EQ(file_bytes(root() / c.relative_path), bytes);
        // A name changed for the disk does not change the record, so the 300-byte stem is still
        // there in full. Only the name made of dots is replaced in the record too.
        EXPECT_EQ(record(id).filename, c.filename == "..." ? "resource.bin" : c.filename);
        landed.emplace_back(id, bytes);
    }

    // One restart after all the finishes: by now the device index has been rewritten several times
    // with these files in place, and the start does its own clearing on top.
    load();
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        const auto& [id, bytes] = landed[n];
        EXPECT_EQ(record(id).status, "verified");
        EXPECT_EQ(record(id).final_path, (root() / cases[n].relative_path).string());
        EXPECT_EQ(file_bytes(root() / cases[n].relative_path), bytes);
    }
}

// A store from before such names were kept may hold a photo under one of them: neither the
// start (legacy index removal, report relocation) nor a device index rewrite clears it.
TEST_F(Finish, APhotoStoredUnderAKeptNameIsNeverCleared) {
    locked()->archive_rule = "flat";
    const std::vector<std::string> names = {"DeviceInfos.md", "kestrova_native_index.json"};
    std::vector<std::string> contents;
    for (std::size_t n = 0; n < names.size(); ++n) {
        const std::string id = fmt::format("r-{}", n);
        contents.push_back(content(50 + n, static_cast<char>('k' + n)));
        // The photos go up under ordinary names, since a finish would no longer give them the kept
        // ones; the move below puts them there.
        const std::string upload_id = upload_whole(id, contents[n], entry(id, contents[n], fmt::format("photo-{}.jpg", n)));
        ASSERT_EQ(finish(upload_id, id).status, 200);
        // Where an older receiver would have put it.
        fs::rename(root() / fmt::format("photo-{}.jpg", n), root() / names[n]);
        // The handle lives until the end of this pass, so it is given up before the next upload
        // starts.
        auto held = locked();
        // The record has to follow the moved file, and it has to be saved too, because the restart
        // below reads it from the store.
        NativeResource& stored = *held->resources.find_mutable(id);
        stored.final_path = (root() / names[n]).string();
        stored.storage_relative_path = names[n];
        ASSERT_TRUE(held->save_resource_state(id));
    }
    // The receiver's own report is in its metadata folder, so the file of that name at the top is
    // the photo and nothing else.
    ASSERT_TRUE(fs::is_regular_file(receiver_metadata_folder(root()) / "DeviceInfos.md"));

    load();
    // The start has already had its chance to clear the two names; this upload adds an index
    // rewrite after it.
    const std::string upload_id = upload_whole("r-next", content(10));
    ASSERT_EQ(finish(upload_id, "r-next").status, 200);  // rewrites the device index files
    for (std::size_t n = 0; n < names.size(); ++n) {
        SCOPED_TRACE(names[n]);
        EXPECT_EQ(file_bytes(root() / names[n]), contents[n]);
        EXPECT_EQ(record(fmt::format("r-{}", n)).status, "verified");
    }
}

TEST_F(Finish, NameTakenAfterItWasChosenIsNeverOverwritten) {
    // A dangling link is no file to the uniqueness check, but the rename finds the name taken:
    // the situation of a file that appeared there after the check.
    const fs::path folder = root() / "2023" / "07";
    fs::create_directories(folder);
    // An existence check follows the link to a missing target and reports nothing there, while a
    // rename that must not replace sees the link itself.
    fs::create_symlink(root() / "nowhere", folder / "IMG_0001.HEIC");
    const std::string bytes = content(10);
    const std::string upload_id = upload_whole("r-1", bytes);
    const Answer done = finish(upload_id, "r-1");
    ASSERT_EQ(done.status, 200) << done.text;
    // The refused rename is not an error for the phone: finish goes on to the next name, and the
    // file lands under "-1".
    EXPECT_EQ(done.body["storage_relative_path"], "2023/07/IMG_0001-1.HEIC");
    EXPECT_TRUE(fs::is_symlink(folder / "IMG_0001.HEIC"));
    EXPECT_EQ(file_bytes(folder / "IMG_0001-1.HEIC"), bytes);
    // The stored path has to be the name that worked in the end. With the first choice left in it,
    // a restart would look for the photo behind the dangling link.
    EXPECT_EQ(stored_resource("r-1")->final_path, (folder / "IMG_0001-1.HEIC").string());
}

TEST_F(Finish, FailedRenameKeepsTheStagingFileAndALaterFinishCommits) {
    const std::string bytes = content(700);
    const std::string upload_id = upload_whole("r-1", bytes);
    const fs::path staging_file = staging() / upload_id / "r-1";
    Answer failed;
    {
        // The file has passed verification by this point; what fails is the move into the archive.
        sys::FaultScope fail_rename(sys::Op::rename, 1, EIO);
        failed = finish(upload_id, "r-1");
    }
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.error(), "unable to commit verified resource: Input/output error (os error 5)");
    EXPECT_EQ(file_bytes(staging_file), bytes);
    EXPECT_FALSE(fs::exists(root() / "2023" / "07" / "IMG_0001.HEIC"));
    // The state "committing" is saved before the rename, so a stop between the two is visible to
    // the next start.
    EXPECT_EQ(record("r-1").status, "committing");
    EXPECT_EQ(stored_resource("r-1")->status, "committing");
    expect_ledger_consistent();

    // A restart settles the interrupted commit from the staging file.
    load();
    // The staging file is still complete, so the start puts the resource back to uploading with
    // all 700 bytes, and a finish is enough without sending anything again.
    EXPECT_EQ(record("r-1").status, "uploading");
    EXPECT_EQ(record("r-1").received_bytes, 700u);
    const Answer done = finish(upload_id, "r-1");
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(file_bytes(root() / "2023" / "07" / "IMG_0001.HEIC"), bytes);
}

TEST_F(Finish, FailedCommitSaveMovesNothing) {
    const std::string bytes = content(700);
    const std::string upload_id = upload_whole("r-1", bytes);
    const fs::path staging_file = staging() / upload_id / "r-1";
    Answer failed;
    {
        // The upload was completed before the fault begins, so the first save to fail is the one
        // made by finish.
        sys::FaultScope failing_store(sys::Op::write, 1, EIO, /*sticky=*/true);
        failed = finish(upload_id, "r-1");
    }
    EXPECT_EQ(failed.status, 500) << failed.text;
    EXPECT_TRUE(failed.error().starts_with("unable to save resource commit: ")) << failed.error();
    EXPECT_EQ(record("r-1").status, "committing");
    EXPECT_EQ(file_bytes(staging_file), bytes);
    EXPECT_FALSE(fs::exists(root() / "2023" / "07" / "IMG_0001.HEIC"));
    // The store still says uploading while memory already says committing. This is harmless for
    // the bytes, because the file is not renamed until the save has succeeded.
    EXPECT_EQ(stored_resource("r-1")->status, "uploading");
    // No restart is needed here: finish accepts a resource left in committing and starts from the
    // staging file again.
    const Answer done = finish(upload_id, "r-1");
    ASSERT_EQ(done.status, 200) << done.text;
    EXPECT_EQ(file_bytes(root() / "2023" / "07" / "IMG_0001.HEIC"), bytes);
}

TEST_F(Finish, FinishOfAResourceBeingVerifiedWaitsForThatOutcome) {
    const std::string upload_id = upload_whole("r-1", "abc");
    // The failure comes first and the success second; setting the status to verifying at the top
    // of each pass starts the wait afresh.
    for (const bool succeeds : {false, true}) {
        SCOPED_TRACE(succeeds);
        // The status is set by hand, so the finish below finds a verification under way that no
        // real request is running.
        locked()->resources.find_mutable("r-1")->status = "verifying";
        Answer waited;
        std::thread second([&] { waited = finish(upload_id, "r-1"); });
        // This gives the second request time to arrive and wait. If it came after the status had
        // become failed, it could verify the file itself instead of reporting the outcome set
        // here.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        {
            auto held = locked();
            NativeResource& r = *held->resources.find_mutable("r-1");
            if (succeeds) {
                r.status = "verified";
                // No such file exists; the waiting finish answers from the record that the other
                // request left.
                r.final_path = "/somewhere/IMG_0001.HEIC";
            } else {
                r.status = "failed";
                r.error = "sha256 mismatch";
            }
        }
        // The handle was given up at the end of the block above. Joining while still holding it
        // would block the waiting request and the test with it.
        second.join();
        if (succeeds) {
            EXPECT_EQ(waited.status, 200);
            EXPECT_EQ(waited.body["final_path"], "/somewhere/IMG_0001.HEIC");
        } else {
            EXPECT_EQ(waited.status, 400);
            EXPECT_EQ(waited.error(), "sha256 mismatch");
        }
    }
}

TEST(ArchivePlacement, UniqueNames) {
    kestrova::testing::ScratchFolder scratch;
    const fs::path root = scratch / "space";
    const auto taken = [&](std::string_view name) { write_file(root / "2024" / std::string(name), "x"); };
    // The check inside is an EXPECT because a fatal assertion cannot be used in a lambda that
    // returns a value; on an error the empty string fails the comparison at the caller.
    const auto free_name = [&](std::string_view name) {
        // The function chooses a name without creating the file, so a name counts as used only
        // after taken() has written it.
        auto path = uploads::unique_path(root / "2024" / std::string(name), root);
        EXPECT_TRUE(path) << path.error();
        return path ? path->filename().string() : std::string();
    };
    EXPECT_EQ(free_name("IMG_0001.HEIC"), "IMG_0001.HEIC");
    taken("IMG_0001.HEIC");
    EXPECT_EQ(free_name("IMG_0001.HEIC"), "IMG_0001-1.HEIC");
    taken("IMG_0001-1.HEIC");
    EXPECT_EQ(free_name("IMG_0001.HEIC"), "IMG_0001-2.HEIC");
    taken("archive.tar.gz");
    // The number goes before the last extension, so ".gz" stays at the end and ".tar" is part of
    // the stem.
    EXPECT_EQ(free_name("archive.tar.gz"), "archive.tar-1.gz");
    taken("clip");
    EXPECT_EQ(free_name("clip"), "clip-1");
    taken(".profile");
    // A leading dot starts a hidden name and not an extension, so the number follows the whole
    // name.
    EXPECT_EQ(free_name(".profile"), ".profile-1");
    taken("dot.");
    // The final dot has no extension after it and is dropped, which gives "dot-1" and not
    // "dot-1.".
    EXPECT_EQ(free_name("dot."), "dot-1");

    // This uses up the numbers from 1 to 9999. The folder is there already from the earlier files;
    // open creates the file but not its folder.
    for (int n = 1; n <= 9999; ++n) {
        ::close(::open((root / "2024" / fmt::format("full-{}.jpg", n)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    taken("full.jpg");
    const std::string random = free_name("full.jpg");
    EXPECT_TRUE(random.starts_with("full-file-")) << random;
    // The length leaves no room for ".jpg": the random form is the stem, "-file-" and 32
    // characters, without the extension. fitted_file_name relies on this when it cuts to 217
    // bytes.
    EXPECT_EQ(random.size(), std::string("full-file-").size() + 32);
}

// Directly in the backup folder the names the receiver and the desktop keep or clear there are
// taken even when nothing is there, whatever their letter case and however the folder is
// spelt; anywhere below it they are names like any other.
TEST(ArchivePlacement, KeptTopLevelNamesAreTaken) {
    kestrova::testing::ScratchFolder scratch;
    const fs::path root = scratch / "space";
    // Nothing but this folder exists, so the numbered answers below come from the names themselves
    // and not from files found on the disk.
    fs::create_directories(root / "2024");
    // The root is part of the case because it can be spelt in another way, as in "space/./".
    // "DeviceInfos.md.jpg" shows that the whole name is compared and not just its beginning.
    const struct {
        fs::path wanted;
        fs::path root;
        const char* expected;
    } cases[] = {
        {root / "DeviceInfos.md", root, "DeviceInfos-1.md"},
        {root / "DEVICEINFOS.MD", root, "DEVICEINFOS-1.MD"},
        {root / "kestrova_native_index.json", root, "kestrova_native_index-1.json"},
        {root / ".kestrova", root, ".kestrova-1"},
        {root / ".kestrova_logs", root, ".kestrova_logs-1"},
        {root / ".kestrova_tmp", root, ".kestrova_tmp-1"},
        {root / "logs", root, "logs-1"},
        {root / ".kestrova-cache", root, ".kestrova-cache-1"},
        {root / "logs", scratch / "space/./", "logs-1"},
        {root / "DeviceInfos.md.jpg", root, "DeviceInfos.md.jpg"},
        {root / "2024" / "DeviceInfos.md", root, "DeviceInfos.md"},
        {root / "2024" / "logs", root, "logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted.string());
        // Both functions have the same signature and must refuse the same names, so the table runs
        // through each of them.
        for (auto* choose : {&uploads::unique_path, &uploads::unoccupied_path}) {
            auto path = choose(c.wanted, c.root);
            ASSERT_TRUE(path) << path.error();
            EXPECT_EQ(*path, c.wanted.parent_path() / c.expected);
        }
    }
}

// Cut to what one file name can hold with room for the longest suffix a unique name adds; each
// cut name, and the next unique name after it, can be created.
TEST(ArchivePlacement, FittedFileNames) {
    // Short helpers that keep the byte counts in the table readable.
    const auto a = [](std::size_t n) { return std::string(n, 'a'); };
    const auto e = [](std::size_t n) { return std::string(n, 'e'); };
    // Two suffixes set the limits. The random one needs 38 bytes and drops the extension: 217 + 38
    // = 255. The numbered one, up to "-9999", needs 5 and keeps it, so a whole name may have 250
    // bytes: 200 + 1 + 49 stays, and one byte more is cut to 217 in all. A two-byte character that
    // starts at byte 217 would be split, so the stem ends at 216.
    const struct {
        const char* name;
        std::string given;
        std::string fitted;
    } cases[] = {
        {"short", "IMG_0001.HEIC", "IMG_0001.HEIC"},
        {"the longest stem kept whole", a(217) + ".HEIC", a(217) + ".HEIC"},
        {"one byte more", a(218) + ".HEIC", a(217) + ".HEIC"},
        {"300 bytes", a(300) + ".HEIC", a(217) + ".HEIC"},
        {"no extension", a(300), a(217)},
        {"a hidden name", "." + a(300), "." + a(216)},
        {"an extension of 32 bytes is kept", a(300) + "." + e(31), a(217) + "." + e(31)},
        {"a longer one is no extension", a(10) + "." + e(300), a(10) + "." + e(206)},
        {"a long extension that fits stays", a(200) + "." + e(49), a(200) + "." + e(49)},
        {"one byte more", a(200) + "." + e(50), a(200) + "." + e(16)},
        {"never inside a character", a(216) + "\xc3\xbc" + a(50) + ".jpg", a(216) + ".jpg"},
        {"a whole character fits", a(215) + "\xc3\xbc" + a(50) + ".jpg", a(215) + "\xc3\xbc.jpg"},
    };
    kestrova::testing::ScratchFolder scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fitted = uploads::fitted_file_name(c.given);
        EXPECT_EQ(fitted, c.fitted);
        write_file(scratch / fitted, "x");
        // The name is really created, so the limits are tested against the file system and not
        // just against the arithmetic.
        EXPECT_TRUE(fs::exists(scratch / fitted));
        // The fitted name is taken now, so this one carries a number: the longest case grows from
        // 250 to 252 bytes and must still be a name the disk accepts.
        auto next = uploads::unique_path(scratch / fitted, scratch.path());
        ASSERT_TRUE(next) << next.error();
        write_file(*next, "y");
        EXPECT_TRUE(fs::exists(*next)) << next->string();
    }
}

TEST(ArchivePlacement, VerifiedResourcePathChecksTheStoredFile) {
    kestrova::testing::ScratchFolder scratch;
    const fs::path root = scratch / "space";
    write_file(root / "2023" / "a.jpg", "12345");
    write_file(scratch / "outside.jpg", "12345");
    // The link is inside the backup folder, but its target is outside and has the same 5 bytes.
    // Status and size would pass, so the resolved location is what refuses it.
    fs::create_symlink(scratch / "outside.jpg", root / "link.jpg");
    NativeResource r;
    r.status = "verified";
    r.size = 5;
    r.final_path = (root / "2023" / "a.jpg").string();
    // The answer is the canonical path with its links resolved, so the expected path is resolved
    // in the same way.
    EXPECT_EQ(uploads::verified_resource_path(r, root).value(), fs::canonical(root / "2023" / "a.jpg"));
    // The record is passed by value and gives back status and message; an accepted file gives 0
    // and an empty text, so a wrong acceptance fails the comparison instead of reading an error
    // that is not there.
    const auto refused = [&](NativeResource changed) {
        auto path = uploads::verified_resource_path(changed, root);
        return path ? std::pair(0, std::string()) : std::pair(int(path.error().status), path.error().message);
    };
    NativeResource c = r;
    c.status = "uploading";
    EXPECT_EQ(refused(c), std::pair(403, std::string("restore resource is not verified")));
    c = r;
    // A path of spaces counts as no path and gets the "missing" answer, while a path whose file is
    // gone gets "unavailable".
    c.final_path = "  ";
    EXPECT_EQ(refused(c), std::pair(404, std::string("restore resource file is missing")));
    c = r;
    c.final_path = (root / "gone.jpg").string();
    EXPECT_EQ(refused(c), std::pair(404, std::string("restore resource file is unavailable")));
    c = r;
    c.final_path = (root / "link.jpg").string();
    EXPECT_EQ(refused(c), std::pair(403, std::string("restore resource is outside the backup space")));
    c = r;
    // The file still has 5 bytes. A file that no longer has the verified size is not handed out as
    // the backup, even though it is in the right place.
    c.size = 6;
    EXPECT_EQ(refused(c), std::pair(403, std::string("restore resource size no longer matches the verified backup")));
}

}  // namespace
}  // namespace kestrova::native_receiver
