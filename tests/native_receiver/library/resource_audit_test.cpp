// The audit of one stored resource: the item for an intact file and for each way a file can be
// lost or altered, what is recorded and saved, who may audit, and the conflict when the resource
// names another file by the time the hash is done.

#include <cerrno>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "native_receiver/library/audit_fixtures.hpp"
#include "native_receiver/library/resource_audit.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using namespace testing::audit;
using nlohmann::json;
namespace fs = std::filesystem;

using ResourceAudit = AuditTest;

// A pass on an already verified resource changes neither the record nor the store, so repeated
// audits of intact files cause no writes.
TEST_F(ResourceAudit, IntactVerifiedFilePassesAndWritesNothing) {
    const std::string bytes = "intact photo bytes";
    const NativeResource r = add_stored("r-1", bytes);
    save();
    // Taken after save(), so that any difference later must come from the audit.
    const auto rows = resource_rows(root());

    const AuditAnswer answer = audit("upload-1", "r-1");
    ASSERT_EQ(answer.status, 200) << answer.text;
    const json expected = {{"audited_sha256", sha256_hex(bytes)},
                           {"audited_size", bytes.size()},
                           {"cleanup_safe", true},
                           {"error", nullptr},
                           {"filename", "r-1.jpg"},
                           {"final_path", *r.final_path},
                           {"resource_id", "r-1"},
                           {"status", "verified"}};
    // The whole body is compared, so an additional or missing key fails the test as well.
    EXPECT_EQ(answer.body, expected);
    // Keys in ascending order, as the phone's reader and the desktop compare them.
    EXPECT_LT(answer.text.find("\"audited_sha256\""), answer.text.find("\"audited_size\""));
    EXPECT_LT(answer.text.find("\"final_path\""), answer.text.find("\"status\""));
    EXPECT_EQ(record("r-1"), r);
    EXPECT_EQ(resource_rows(root()), rows);
}

// One way to damage a stored resource. apply may change the file on disk, the record, or both, and
// the remaining fields say what the audit must report.
struct Damage {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& root, NativeResource& r)> apply;
    std::string error;
    bool measured;  // a regular file was found: audited_size is its length
};

// Each case stores a fresh intact resource, damages it and audits it. The answer is still 200,
// because the audit itself worked; the finding is in the body.
TEST_F(ResourceAudit, LostOrAlteredFilesFailWithTheirReason) {
    kestrova::testing::ScratchFolder outside;
    const std::vector<Damage> cases = {
        {"deleted", [](const fs::path& file, const fs::path&, NativeResource&) { fs::remove(file); },
         "final file is missing", false},
        {"no final path", [](const fs::path&, const fs::path&, NativeResource& r) { r.final_path.reset(); },
         "final file is missing", false},
        {"link to a file outside the backup folder",
         [&](const fs::path& file, const fs::path&, NativeResource&) {
             // The copy has the right bytes, so only its place outside the backup folder can make
             // the audit fail. The link itself lies inside, which means that the target has to be
             // resolved.
             const fs::path target = outside / "copy.jpg";
             fs::copy_file(file, target);
             fs::remove(file);
             fs::create_symlink(target, file);
         },
         "resource is outside the backup space", false},
        {"final path names the folder",
         [](const fs::path&, const fs::path& root, NativeResource& r) { r.final_path = (root / "2024").string(); },
         "resource audit failed", false},
        {"same size, other contents",
         [](const fs::path& file, const fs::path&, NativeResource&) { write_file(file, "INTACT PHOTO BYTES"); },
         "resource audit failed", true},
        {"truncated",
         [](const fs::path& file, const fs::path&, NativeResource&) { write_file(file, "intact"); },
         "resource audit failed", true},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = "intact photo bytes";
        NativeResource r = add_stored("r-1", bytes);
        const fs::path file = *r.final_path;
        c.apply(file, root(), r);
        // apply worked on a copy of the record, so it is put back before saving. Memory and store
        // then agree on the damaged state the audit starts from.
        locked()->resources.insert_or_assign("r-1", r);
        save();

        const AuditAnswer answer = audit("upload-1", "r-1");
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body["cleanup_safe"], false);
        EXPECT_EQ(answer.body["status"], "failed");
        EXPECT_EQ(answer.body["error"], c.error);
        // A record without a final path answers with null, not with an empty string.
        EXPECT_EQ(answer.body["final_path"], r.final_path ? json(*r.final_path) : json(nullptr));
        if (c.measured) {
            // The values describe the file as it was found: for the truncated case the size is 6,
            // the length of "intact", and not the 18 bytes on record. The case with other contents
            // keeps all 18, so there only the digest gives it away.
            EXPECT_EQ(answer.body["audited_size"], fs::file_size(file));
            EXPECT_EQ(answer.body["audited_sha256"], sha256_hex(file_bytes(file)));
            EXPECT_NE(answer.body["audited_sha256"], r.sha256);
        } else {
            // Nothing was hashed in these cases, so both values are null instead of zero or the
            // recorded ones.
            EXPECT_TRUE(answer.body["audited_size"].is_null());
            EXPECT_TRUE(answer.body["audited_sha256"].is_null());
        }

        // Recorded in memory, in the ledger (as an audit failure) and in the store.
        EXPECT_EQ(record("r-1").status, "failed");
        EXPECT_EQ(record("r-1").error, c.error);
        EXPECT_NE(record("r-1").updated_at, r.updated_at);
        // Stays 1 in every round, since each case stores "r-1" again instead of adding a second
        // resource.
        EXPECT_EQ(locked()->status_ledger.totals.audit_failed_resource_count, 1u);
        const auto row = stored("r-1");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, "failed");
        EXPECT_EQ(row->error, c.error);

        // Clears both places for the next round. The symlink in particular must not survive, or
        // the next file could be written through it to the outside folder. The error code keeps a
        // failed removal from throwing.
        std::error_code ec;
        fs::remove_all(root() / "2024", ec);
        fs::remove_all(outside.path() / "copy.jpg", ec);
    }
}

// A resource on its way in: its status as the transfer left it, and whether a final path
// (and an intact file there) is recorded yet.
struct InTransfer {
    const char* status;
    bool has_final_path;
    bool file_intact;
};

// An audit may report on a resource that is still arriving but must not judge it: the status is
// passed back unchanged, and record, rows and ledger stay as they were.
TEST_F(ResourceAudit, ResourcesStillInTransferAreReportedAndLeftAsTheyAre) {
    // The last status is one no transfer step in this table uses; it must be treated like the
    // others and returned word for word.
    const std::vector<InTransfer> cases = {
        {"pending", false, false},     {"uploading", false, false}, {"verifying", false, false},
        {"committing", true, true},    {"committing", true, false}, {"committing", false, false},
        {"paused by the phone", false, false},
    };
    for (const InTransfer& c : cases) {
        SCOPED_TRACE(fmt::format("{} final_path={} intact={}", c.status, c.has_final_path, c.file_intact));
        // Starts from a complete resource and takes it back to a transfer state: fewer bytes
        // received, and the final path or the file removed where the case asks for it.
        NativeResource r = add_stored("r-1", "bytes on their way");
        r.status = c.status;
        r.received_bytes = 4;
        if (!c.has_final_path) r.final_path.reset();
        if (!c.file_intact) fs::remove(root() / "2024/05/r-1.jpg");
        locked()->resources.insert_or_assign("r-1", r);
        save();
        const auto rows = resource_rows(root());

        const AuditAnswer answer = audit("upload-1", "r-1");
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body["status"], c.status);
        // False even for "committing" with an intact file in place: the contents alone are not
        // enough while the status is not final.
        EXPECT_EQ(answer.body["cleanup_safe"], false);
        EXPECT_EQ(answer.body["error"], c.file_intact ? json(nullptr) : json("final file is missing"));
        EXPECT_EQ(record("r-1"), r);
        EXPECT_EQ(resource_rows(root()), rows);
        // Such a resource counts neither as failed nor as verified.
        EXPECT_EQ(locked()->status_ledger.totals.failed_resource_count, 0u);
        EXPECT_EQ(locked()->status_ledger.totals.verified_resource_count, 0u);

        std::error_code ec;
        fs::remove_all(root() / "2024", ec);
    }
}

TEST_F(ResourceAudit, UnresolvableBackupFolderIsReported) {
    const NativeResource r = add_stored("r-1", "bytes");
    // Calls the payload function directly with a folder that does not exist. The file itself is
    // intact, so the error must come from the backup folder.
    const json item = library::audit_resource_payload(r, root() / "gone");
    EXPECT_EQ(item["error"], "backup space is unavailable");
    EXPECT_EQ(item["cleanup_safe"], false);
}

TEST_F(ResourceAudit, RepairedFileTurnsFailedBackToVerified) {
    const std::string bytes = "photo";
    add_stored("r-1", bytes);
    save();
    // Same length as "photo", so the size check cannot notice it and the digest must.
    write_file(root() / "2024/05/r-1.jpg", "PHOTO");
    ASSERT_EQ(audit("upload-1", "r-1").body["error"], "resource audit failed");
    ASSERT_EQ(locked()->status_ledger.totals.audit_failed_resource_count, 1u);

    write_file(root() / "2024/05/r-1.jpg", bytes);
    const AuditAnswer answer = audit("upload-1", "r-1");
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["cleanup_safe"], true);
    EXPECT_EQ(record("r-1").status, "verified");
    EXPECT_FALSE(record("r-1").error);
    // The ledger moves the resource from one count to the other; it must not be counted in both.
    EXPECT_EQ(locked()->status_ledger.totals.audit_failed_resource_count, 0u);
    EXPECT_EQ(locked()->status_ledger.totals.verified_resource_count, 1u);
    const auto row = stored("r-1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "verified");
    EXPECT_FALSE(row->error);
}

// The token is checked against the upload, and the resource is then looked up within that upload.
// The desktop can audit "r-2" under "upload-2", but asking for it under "upload-1" gives 404 even
// to the desktop.
TEST_F(ResourceAudit, WhoMayAuditWhat) {
    add_stored("r-1", "one");
    add_stored("r-2", "two", "upload-2");
    save();
    struct Case {
        const char* name;
        std::string upload_id;
        std::string resource_id;
        std::optional<std::string_view> token;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the desktop audits any phone's resource", "upload-2", "r-2", DESKTOP_TOKEN, 200, ""},
        {"the upload's own phone", "upload-1", "r-1", PHONE_TOKEN, 200, ""},
        {"another phone", "upload-1", "r-1", OTHER_PHONE_TOKEN, 403, "resource does not belong to paired device"},
        {"no token", "upload-1", "r-1", std::nullopt, 401, "authorization token is required"},
        {"unknown token", "upload-1", "r-1", "ks2-nobody", 401, "authorization token is required"},
        {"unknown upload", "upload-9", "r-1", PHONE_TOKEN, 404, "upload not found"},
        {"resource of another upload", "upload-1", "r-2", DESKTOP_TOKEN, 404, "resource not found"},
        {"unknown resource", "upload-1", "r-9", PHONE_TOKEN, 404, "resource not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AuditAnswer answer = audit(c.upload_id, c.resource_id, c.token);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        if (c.status == 200) {
            EXPECT_EQ(answer.body["cleanup_safe"], true);
        } else {
            // A refusal carries the error and nothing else, so no detail of the resource gets out
            // with it.
            EXPECT_EQ(answer.body, json({{"error", c.error}}));
        }
    }
}

// The file is hashed from a snapshot of the record. If digest, size or final path differ
// afterwards, the result describes something else and must be dropped.
TEST_F(ResourceAudit, ResourceChangedWhileHashedIsAConflictAndKeepsTheNewerState) {
    const std::vector<std::pair<const char*, std::function<void(NativeResource&)>>> changes = {
        {"digest", [](NativeResource& r) { r.sha256 = std::string(64, 'b'); }},
        {"size", [](NativeResource& r) { r.size += 1; }},
        {"final path", [](NativeResource& r) { r.final_path = *r.final_path + ".moved"; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        add_stored("r-1", "first bytes");
        save();
        // With these contents the audit would come out as failed, so an outcome applied by mistake
        // would be visible in the status.
        write_file(root() / "2024/05/r-1.jpg", "other bytes");  // an applied outcome would show
        std::optional<NativeResource> newer;
        // The hook runs after the file was examined and before the outcome is applied. It locks
        // the core itself, which works only because the audit does not hold that lock at this
        // point.
        library::ScopedAuditedFileHook hook([&](const NativeResource&) {
            auto held = locked();
            NativeResource& r = *held->resources.find_mutable("r-1");
            change(r);
            newer = r;
        });
        const AuditAnswer answer = audit("upload-1", "r-1", DESKTOP_TOKEN);
        EXPECT_EQ(answer.status, 409) << answer.text;
        EXPECT_EQ(answer.error(), "resource changed during audit");
        // Equal to the record as the hook left it, so the audit has not written over the newer
        // state.
        EXPECT_EQ(record("r-1"), *newer);
        EXPECT_EQ(stored("r-1")->status, "verified");
    }
}

// A status is not part of what was hashed, so a change to it does not make the result stale. The
// fresh outcome replaces the failure set in the meantime.
TEST_F(ResourceAudit, StatusChangedWhileHashedIsNoConflict) {
    add_stored("r-1", "bytes");
    save();
    library::ScopedAuditedFileHook hook([&](const NativeResource&) {
        auto held = locked();
        NativeResource& r = *held->resources.find_mutable("r-1");
        // A copy, not a reference: the ledger needs the record as it was before the change to take
        // its old share out of the totals. Without that call the counts checked at the end would
        // not match the record.
        const NativeResource before = r;
        r.status = "failed";
        r.error = "final file is missing";
        held->replace_status_resource(before);
    });
    const AuditAnswer answer = audit("upload-1", "r-1");
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(record("r-1").status, "verified");
    EXPECT_FALSE(record("r-1").error);
    EXPECT_EQ(locked()->status_ledger.totals.audit_failed_resource_count, 0u);
}

// Calls the apply step alone with the core already locked, so the two cases that the route tests
// above do not produce can be set up directly.
TEST_F(ResourceAudit, ApplyRefusesAResourceGoneOrMovedToAnotherUpload) {
    const NativeResource snapshot = add_stored("r-1", "bytes");
    json failed = library::audit_failed_payload(snapshot, "final file is missing");
    {
        auto held = locked();
        // Path, size and digest still match here; the different upload alone has to be a conflict,
        // and the status stays "verified".
        held->resources.find_mutable("r-1")->upload_id = "upload-2";
        EXPECT_EQ(library::apply_resource_audit(*held, snapshot, failed), library::ResourceAuditOutcome::conflict);
        EXPECT_EQ(held->resources.find("r-1")->status, "verified");
        held->resources.erase("r-1");
        EXPECT_EQ(library::apply_resource_audit(*held, snapshot, failed), library::ResourceAuditOutcome::conflict);
    }
}

TEST_F(ResourceAudit, FailedSaveAnswers500AndKeepsTheOutcomeInMemory) {
    add_stored("r-1", "bytes");
    save();
    // Damaged before the fault is set up, so the failing writes can hit only the audit's save.
    write_file(root() / "2024/05/r-1.jpg", "BYTES");
    AuditAnswer answer;
    {
        sys::FaultScope failing_store(sys::Op::write, 1, EIO, /*sticky=*/true);
        answer = audit("upload-1", "r-1");
    }
    EXPECT_EQ(answer.status, 500) << answer.text;
    EXPECT_FALSE(answer.error().empty());
    // The finding is kept in memory although saving failed, so memory says "failed" while the
    // store still says "verified". The 500 tells the caller that the result was not saved.
    EXPECT_EQ(record("r-1").status, "failed");
    EXPECT_EQ(locked()->status_ledger.totals.audit_failed_resource_count, 1u);
    EXPECT_EQ(stored("r-1")->status, "verified");
}

TEST_F(ResourceAudit, CorePoisonedWhileHashingAnswersLockFailed) {
    add_stored("r-1", "bytes");
    // Poisons the core between hashing and applying, so the first lock at the start of the audit
    // succeeds and the second one fails.
    library::ScopedAuditedFileHook hook([&](const NativeResource&) { core->poison(); });
    const AuditAnswer answer = audit("upload-1", "r-1");
    // Poison stays until it is cleared, and later locks of this core would fail as well.
    core->mutex().clear_poison();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.error(), "receiver lock failed");
}

}  // namespace
}  // namespace kestrova::native_receiver
