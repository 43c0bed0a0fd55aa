// The desktop's library audit: sessions paged over every stored file, the body's limits and
// offsets, expiry, cancelling while a page hashes, who may run it, and what a page applies.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "native_receiver/library/audit_fixtures.hpp"
#include "native_receiver/library/library_audit.hpp"
#include "native_receiver/library/resource_audit.hpp"
#include "native_receiver/routes/receiver_routes.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using namespace testing::audit;
using nlohmann::json;
namespace fs = std::filesystem;

class LibraryAudit : public AuditTest {
protected:
    // `count` stored files "r-000", "r-001", … and one resource still uploading (no file yet).
    void store_many(int count) {
        // The padded number makes byte order equal number order, so "r-073" stands at position 73
        // of a session. Each file gets its own bytes and therefore its own hash.
        for (int i = 0; i < count; ++i) add_stored(fmt::format("r-{:03}", i), fmt::format("bytes {}", i));
        locked()->resources.insert_or_assign("r-uploading", resource("r-uploading"));
    }

    // Shows whether a session was left open; a finished audit must leave none.
    std::size_t session_count() { return locked()->library_audit_sessions.size(); }

    // Moves the session's creation into the past.
    void age_session(const std::string& audit_id, std::chrono::seconds age) {
        // Shifting the start time replaces waiting. The id must belong to an open session, since
        // at() throws for an unknown one.
        locked()->library_audit_sessions.at(audit_id).created_at = std::chrono::steady_clock::now() - age;
    }
};

TEST_F(LibraryAudit, EmptyBackupSpaceEndsAtOnce) {
    const AuditAnswer answer = library_audit(json::object());
    ASSERT_EQ(answer.status, 200) << answer.text;
    const std::string audit_id = answer.body.value("audit_id", "");
    EXPECT_TRUE(audit_id.starts_with("audit-")) << audit_id;
    EXPECT_EQ(audit_id.size(), 6u + 32u);
    const json expected = {{"audit_id", audit_id},      {"checked", 0},      {"failed", 0},
                           {"failures", json::array()}, {"has_more", false}, {"limit", 50},
                           {"next_offset", 0},          {"offset", 0},       {"passed", 0},
                           {"total", 0}};
    // Compares the whole answer, so the default limit of 50 and the full set of keys are pinned as
    // well.
    EXPECT_EQ(answer.body, expected);
    // With nothing more to check, the session ends within the request that created it.
    EXPECT_EQ(session_count(), 0u);
}

TEST_F(LibraryAudit, PagesWalkTheStoredFilesAndTheLastOneEndsTheSession) {
    store_many(120);
    save();
    // Changed only after the save, so the record and the store still hold the size and hash of the
    // old bytes.
    write_file(root() / "2024/05/r-073.jpg", "altered");

    const AuditAnswer first = library_audit({{"limit", 50}});
    ASSERT_EQ(first.status, 200) << first.text;
    const std::string audit_id = first.body["audit_id"];
    struct Page {
        std::uint64_t offset, next_offset, checked, failed;
        bool has_more;
    };
    // 120 files in pages of 50 give 50, 50 and 20. The altered file, at position 73, falls in the
    // second page. The resource still uploading has no file and is not part of the total.
    const std::vector<Page> pages = {{0, 50, 50, 0, true}, {50, 100, 50, 1, true}, {100, 120, 20, 0, false}};
    for (const Page& page : pages) {
        SCOPED_TRACE(page.offset);
        // The first page had to be requested ahead of the loop to learn the session's id, so its
        // answer is reused here.
        const AuditAnswer answer =
            page.offset == 0 ? first : library_audit({{"audit_id", audit_id}, {"offset", page.offset}, {"limit", 50}});
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body["audit_id"], audit_id);
        EXPECT_EQ(answer.body["total"], 120);
        EXPECT_EQ(answer.body["offset"], page.offset);
        EXPECT_EQ(answer.body["next_offset"], page.next_offset);
        EXPECT_EQ(answer.body["checked"], page.checked);
        EXPECT_EQ(answer.body["failed"], page.failed);
        EXPECT_EQ(answer.body["passed"], page.checked - page.failed);
        EXPECT_EQ(answer.body["has_more"], page.has_more);
        ASSERT_EQ(answer.body["failures"].size(), page.failed);
        if (page.failed == 1) {
            const json& failure = answer.body["failures"][0];
            EXPECT_EQ(failure["resource_id"], "r-073");
            EXPECT_EQ(failure["error"], "resource audit failed");
            EXPECT_EQ(failure["cleanup_safe"], false);
            // The size of the seven bytes found on disk, not the recorded one.
            EXPECT_EQ(failure["audited_size"], 7);
        }
    }
    EXPECT_EQ(session_count(), 0u);
    // Offset 100 was valid a moment ago; the 404 comes from the session having ended with its last
    // page.
    const AuditAnswer after = library_audit({{"audit_id", audit_id}, {"offset", 100}});
    EXPECT_EQ(after.status, 404);
    EXPECT_EQ(after.error(), "library audit session not found");

    // Only the altered file changed, in memory, in the ledger and in the store.
    EXPECT_EQ(record("r-073").status, "failed");
    EXPECT_EQ(stored("r-073")->error, "resource audit failed");
    EXPECT_EQ(stored("r-072")->status, "verified");
    EXPECT_EQ(record("r-uploading").status, "uploading");
    EXPECT_EQ(locked()->status_ledger.totals.audit_failed_resource_count, 1u);
}

TEST_F(LibraryAudit, SessionListsEveryFileAscendingByBytesWhateverItsStatus) {
    // By bytes, capitals come before "_" and "_" before small letters. "a-10" comes before "a-2"
    // because "1" is below "2"; the numbers are not compared as numbers.
    for (const char* id : {"b", "B", "_x", "a-2", "a-10"}) add_stored(id, id);
    {
        auto held = locked();
        // A file that failed an earlier audit is listed again. The status is changed behind the
        // ledger's back, which the save() below makes good.
        held->resources.find_mutable("b")->status = "failed";
        held->resources.find_mutable("b")->error = "resource audit failed";
    }
    save();
    // A limit of 1 leaves files over, so the session stays open and its list can be read.
    const AuditAnswer answer = library_audit({{"limit", 1}});
    ASSERT_EQ(answer.status, 200) << answer.text;
    const std::string audit_id = answer.body["audit_id"];
    EXPECT_EQ(locked()->library_audit_sessions.at(audit_id).resource_ids,
              (std::vector<std::string>{"B", "_x", "a-10", "a-2", "b"}));
}

TEST_F(LibraryAudit, LimitAndOffsetRules) {
    store_many(3);
    save();
    struct Case {
        const char* name;
        json limit;
        std::uint64_t effective;
    };
    // A whole number is forced into 1 to 200; anything else, such as a negative, a fraction or a
    // text, counts as absent and gives 50.
    const std::vector<Case> limits = {
        {"zero checks one", 0, 1}, {"above the cap", 500, 200}, {"negative", -3, 50}, {"fractional", 2.5, 50},
        {"text", "7", 50},         {"absent", nullptr, 50},     {"within", 2, 2},
    };
    for (const Case& c : limits) {
        SCOPED_TRACE(c.name);
        json body = json::object();
        // A null in the table means that the key is left out of the request.
        if (!c.limit.is_null()) body["limit"] = c.limit;
        const AuditAnswer answer = library_audit(body);
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.body["limit"], c.effective);
        // There are only three files, so a larger limit checks three.
        EXPECT_EQ(answer.body["checked"], std::min<std::uint64_t>(c.effective, 3));
    }

    // Without an id the request would start a session, and that is allowed only from offset 0.
    const AuditAnswer late_start = library_audit({{"offset", 50}});
    EXPECT_EQ(late_start.status, 400);
    EXPECT_EQ(late_start.error(), "library audit must start at offset zero");
    // A blank id starts a new session; a negative offset counts as 0.
    EXPECT_EQ(library_audit({{"audit_id", "  "}, {"offset", -5}}).status, 200);

    // One of three files is checked, so this session stays open for the requests below.
    const std::string audit_id = library_audit({{"limit", 1}}).body["audit_id"];
    // 4 is past the total of 3 and is refused, but the session survives: the last request of this
    // test still uses it.
    const AuditAnswer beyond = library_audit({{"audit_id", audit_id}, {"offset", 4}});
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(beyond.error(), "library audit offset is out of range");
    // A malformed id is refused with 400 before any lookup, while a well-formed but unknown one
    // gets 404.
    const AuditAnswer invalid = library_audit({{"audit_id", "audit 1/2"}});
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.error(), "audit_id is invalid");
    const AuditAnswer unknown = library_audit({{"audit_id", "audit-0000"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.error(), "library audit session not found");

    // An offset equal to the total gives an empty page and ends the session; the id may come
    // with blanks around it.
    const AuditAnswer end = library_audit({{"audit_id", " " + audit_id + " "}, {"offset", 3}});
    ASSERT_EQ(end.status, 200) << end.text;
    EXPECT_EQ(end.body["checked"], 0);
    EXPECT_EQ(end.body["next_offset"], 3);
    EXPECT_EQ(end.body["has_more"], false);
    EXPECT_FALSE(locked()->library_audit_sessions.contains(audit_id));
}

TEST_F(LibraryAudit, ResourceDeletedAfterTheSessionBeganIsSkipped) {
    store_many(4);
    save();
    const std::string audit_id = library_audit({{"limit", 1}}).body["audit_id"];
    // The session keeps its own list of ids, which still names r-002.
    locked()->resources.erase("r-002");
    const AuditAnswer answer = library_audit({{"audit_id", audit_id}, {"offset", 1}, {"limit", 2}});
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["checked"], 1);
    // The offset counts positions in the session's list and not files checked. Positions 1 and 2
    // were used up although only r-001 was there, so the next page starts at 3 and no file is
    // skipped or checked twice.
    EXPECT_EQ(answer.body["next_offset"], 3);
    EXPECT_EQ(answer.body["has_more"], true);
}

TEST_F(LibraryAudit, CancelDuringAPageAppliesNothing) {
    store_many(3);
    save();
    // Every file is altered, so a page that applied any result would turn a record to "failed".
    for (int i = 0; i < 3; ++i) write_file(root() / fmt::format("2024/05/r-{:03}.jpg", i), "altered");
    const auto rows = resource_rows(root());

    std::string audit_id;
    std::optional<AuditAnswer> cancel;
    int files = 0;
    // The hook runs while the core is unlocked: it takes the lock itself and sends a complete
    // second request from inside the page.
    library::ScopedAuditedFileHook hook([&](const NativeResource&) {
        ++files;
        // Cancels once only; a second call would mean the page went on after being cancelled.
        if (cancel) return;
        // The page has not answered yet, so its id is taken from the core, where this is the only
        // session.
        audit_id = locked()->library_audit_sessions.begin()->first;
        cancel = library_audit({{"cancel", true}, {"audit_id", audit_id}});
    });
    const AuditAnswer page = library_audit(json::object());
    EXPECT_EQ(page.status, 409) << page.text;
    EXPECT_EQ(page.error(), "library audit was cancelled");
    EXPECT_EQ(files, 1);  // noticed right after the file being hashed
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 200);
    EXPECT_EQ(cancel->body, json({{"audit_id", audit_id}, {"cancelled", true}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(record(fmt::format("r-{:03}", i)).status, "verified");
    // Nothing was written either: the rows are the same as before the page.
    EXPECT_EQ(resource_rows(root()), rows);
}

TEST_F(LibraryAudit, CancelRequests) {
    struct Case {
        const char* name;
        json body;
        std::optional<std::string_view> token;
        int status;
        json answer;
    };
    // A missing id is refused before the token is examined, so without both the answer is 400;
    // with an id and no token it is 401. Cancelling an unknown session is no error: it answers 200
    // with "cancelled" false and the trimmed id. A blank id counts as given but invalid.
    const std::vector<Case> cases = {
        {"unknown id", {{"cancel", true}, {"audit_id", " audit-1 "}}, DESKTOP_TOKEN, 200,
         {{"audit_id", "audit-1"}, {"cancelled", false}}},
        {"no id, no token", {{"cancel", true}}, std::nullopt, 400, {{"error", "library audit id is required"}}},
        {"id not a text", {{"cancel", true}, {"audit_id", 7}}, DESKTOP_TOKEN, 400,
         {{"error", "library audit id is required"}}},
        {"blank id", {{"cancel", true}, {"audit_id", " "}}, DESKTOP_TOKEN, 400, {{"error", "audit_id is invalid"}}},
        {"a phone", {{"cancel", true}, {"audit_id", "audit-1"}}, PHONE_TOKEN, 403,
         {{"error", "only the local Desktop session can audit the backup library"}}},
        {"no token", {{"cancel", true}, {"audit_id", "audit-1"}}, std::nullopt, 401,
         {{"error", "authorization token is required"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AuditAnswer answer = library_audit(c.body, c.token);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        EXPECT_EQ(answer.body, c.answer);
    }
}

TEST_F(LibraryAudit, PageRequestsNeedTheDesktopSessionAndJson) {
    const AuditAnswer phone = library_audit(json::object(), PHONE_TOKEN);
    EXPECT_EQ(phone.status, 403);
    EXPECT_EQ(phone.error(), "only the local Desktop session can audit the backup library");
    EXPECT_EQ(library_audit(json::object(), std::nullopt).status, 401);
    // Sent through request() because library_audit() can only produce valid JSON.
    const AuditAnswer broken = request("POST", "/api/v1/library/audit", "{", DESKTOP_TOKEN);
    EXPECT_EQ(broken.status, 400);
    EXPECT_TRUE(broken.error().starts_with("invalid JSON: ")) << broken.error();
    // A refused request must not leave a session behind.
    EXPECT_EQ(session_count(), 0u);
}

TEST_F(LibraryAudit, SessionsExpire1800SecondsAfterCreationHoweverUsed) {
    store_many(3);
    save();
    const std::string young = library_audit({{"limit", 1}}).body["audit_id"];
    const std::string old = library_audit({{"limit", 1}}).body["audit_id"];
    // The limit is inclusive: 1800 seconds is expired, 1790 is not. The ten seconds between them
    // leave a slow run enough time to use the younger session.
    age_session(young, std::chrono::seconds(1790));
    age_session(old, std::chrono::seconds(1800));

    EXPECT_EQ(library_audit({{"audit_id", young}, {"offset", 1}, {"limit", 1}}).status, 200);
    // That request dropped the old session already, before its own lookup.
    EXPECT_FALSE(locked()->library_audit_sessions.contains(old));
    const AuditAnswer expired = library_audit({{"audit_id", old}, {"offset", 1}});
    EXPECT_EQ(expired.status, 404);
    EXPECT_EQ(expired.error(), "library audit session not found");
}

// A page works on copies while the core is unlocked, so it must check that a record is still the
// same before applying its result.
TEST_F(LibraryAudit, ResourceChangedWhileHashedIsReportedAndLeftAlone) {
    store_many(2);
    save();
    write_file(root() / "2024/05/r-000.jpg", "altered");
    library::ScopedAuditedFileHook hook([&](const NativeResource& audited) {
        // Changes the record in the core, not the copy being audited. 64 characters is the length
        // of a SHA-256 in hex.
        if (audited.resource_id == "r-000") locked()->resources.find_mutable("r-000")->sha256 = std::string(64, 'c');
    });
    const AuditAnswer answer = library_audit(json::object());
    ASSERT_EQ(answer.status, 200) << answer.text;
    // The changed resource still counts as checked, and it is listed as a failure although no
    // verdict on its file was applied.
    EXPECT_EQ(answer.body["checked"], 2);
    ASSERT_EQ(answer.body["failures"].size(), 1u);
    const json& failure = answer.body["failures"][0];
    EXPECT_EQ(failure["resource_id"], "r-000");
    EXPECT_EQ(failure["error"], "resource changed during audit; run the audit again");
    // The figures measured belong to a record that no longer exists in that form, so they are
    // withheld.
    EXPECT_TRUE(failure["audited_size"].is_null());
    EXPECT_TRUE(failure["audited_sha256"].is_null());
    // The file on disk really is altered, yet the status stays: only a new audit may judge the
    // changed record.
    EXPECT_EQ(record("r-000").status, "verified");
    EXPECT_EQ(record("r-000").sha256, std::string(64, 'c'));
}

TEST_F(LibraryAudit, FilesStillInTransferAreReportedWithTheirStatusAndLeftAlone) {
    store_many(4);
    {
        auto held = locked();
        // A commit under way whose file is in place, one whose file is not there yet, and a
        // resource that went back to the phone between the session's start and its page.
        held->resources.find_mutable("r-001")->status = "committing";
        held->resources.find_mutable("r-002")->status = "committing";
        held->resources.find_mutable("r-003")->status = "verified";
    }
    fs::remove(root() / "2024/05/r-002.jpg");
    save();
    library::ScopedAuditedFileHook hook([&](const NativeResource& audited) {
        if (audited.resource_id != "r-003") return;
        auto held = locked();
        NativeResource& r = *held->resources.find_mutable("r-003");
        // The copy must be taken before the status changes. The ledger needs the old state to take
        // the resource out of its old counts.
        const NativeResource before = r;
        r.status = "uploading";
        held->replace_status_resource(before);
    });
    // Taken after the save and before the page. The hook's change stays in memory, so equal rows
    // at the end mean that the page wrote nothing about these resources.
    const auto rows = resource_rows(root());
    const std::map<std::string, NativeResource> before = [&] {
        std::map<std::string, NativeResource> copies;
        for (const char* id : {"r-001", "r-002"}) copies.emplace(id, record(id));
        return copies;
    }();

    const AuditAnswer answer = library_audit(json::object());
    ASSERT_EQ(answer.status, 200) << answer.text;
    EXPECT_EQ(answer.body["checked"], 4);
    // Only r-000 passes. r-001 has a sound file too, but its commit is still under way.
    EXPECT_EQ(answer.body["passed"], 1);
    ASSERT_EQ(answer.body["failures"].size(), 3u);
    struct Expected {
        const char* id;
        const char* status;
        json error;
    };
    // A null error means that the file itself was not at fault and the status alone kept the
    // resource from passing. r-002 names its missing file and still keeps "committing" instead of
    // turning to "failed".
    const std::vector<Expected> expected = {
        {"r-001", "committing", nullptr}, {"r-002", "committing", "final file is missing"}, {"r-003", "uploading", nullptr}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        const json& failure = answer.body["failures"][i];
        EXPECT_EQ(failure["resource_id"], expected[i].id);
        EXPECT_EQ(failure["status"], expected[i].status);
        EXPECT_EQ(failure["cleanup_safe"], false);
        EXPECT_EQ(failure["error"], expected[i].error);
        EXPECT_EQ(record(expected[i].id).status, expected[i].status);
    }
    // Compares whole records, so the missing file of r-002 must not have left an error text in
    // memory either.
    EXPECT_EQ(record("r-001"), before.at("r-001"));
    EXPECT_EQ(record("r-002"), before.at("r-002"));
    EXPECT_EQ(record("r-000").status, "verified");
    EXPECT_EQ(resource_rows(root()), rows);
    EXPECT_EQ(locked()->status_ledger.totals.failed_resource_count, 0u);
}

TEST_F(LibraryAudit, CorePoisonedBetweenFilesCancelsThePage) {
    store_many(2);
    save();
    write_file(root() / "2024/05/r-000.jpg", "altered");
    // Poisons the core after a file was audited and before the page can apply anything; the page
    // then ends as if it had been cancelled.
    library::ScopedAuditedFileHook hook([&](const NativeResource&) { core->poison(); });
    const AuditAnswer answer = library_audit(json::object());
    // Has to come before record(), which needs the lock to succeed.
    core->mutex().clear_poison();
    EXPECT_EQ(answer.status, 409) << answer.text;
    EXPECT_EQ(answer.error(), "library audit was cancelled");
    // r-000 was altered and would have failed, so "verified" shows that its result was dropped.
    EXPECT_EQ(record("r-000").status, "verified");
}

TEST_F(LibraryAudit, FailedSaveAnswers500AndKeepsMemoryAndTheSessionRemoval) {
    store_many(1);
    save();
    write_file(root() / "2024/05/r-000.jpg", "altered");
    AuditAnswer answer;
    {
        // Sticky makes every write from the first one on fail, so a retry cannot rescue the save.
        // The scope ends before the store is read below.
        sys::FaultScope failing_store(sys::Op::write, 1, EIO, /*sticky=*/true);
        answer = library_audit(json::object());
    }
    EXPECT_EQ(answer.status, 500) << answer.text;
    EXPECT_FALSE(answer.error().empty());
    // The verdict stays in memory although it could not be stored. Core and store differ until a
    // later save succeeds.
    EXPECT_EQ(record("r-000").status, "failed");
    EXPECT_EQ(stored("r-000")->status, "verified");
    // The session is gone despite the 500, so a client has to start a new audit instead of asking
    // for the page again.
    EXPECT_EQ(session_count(), 0u);
}

}  // namespace
}  // namespace kestrova::native_receiver

namespace kestrova::native_receiver {
namespace {

using namespace testing::audit;

using WiredAudits = AuditTest;

TEST_F(WiredAudits, TheRunningReceiverServesBothAudits) {
    // Replaces the audit routes of the fixture with the receiver's full table, to show that both
    // audits are installed there.
    table = receiver_route_table();
    add_stored("r-1", "bytes");
    save();
    // Uses the token of phone-1, which owns upload-1; the library audit below goes out with the
    // desktop's token.
    const AuditAnswer one = audit("upload-1", "r-1");
    EXPECT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body["cleanup_safe"], true);
    const AuditAnswer library = library_audit(nlohmann::json::object());
    EXPECT_EQ(library.status, 200) << library.text;
    EXPECT_EQ(library.body["checked"], 1);
}

}  // namespace
}  // namespace kestrova::native_receiver
