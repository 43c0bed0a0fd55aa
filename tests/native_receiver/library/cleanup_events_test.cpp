// Cleanup reports through the route table: the checks, the event built, the store and ledger
// afterwards, failed writes that must leave nothing behind, and the paged listing.

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "native_receiver/core/core_fixtures.hpp"
#include "native_receiver/library/cleanup_events.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/route_table.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::native_receiver::testing {
namespace {

constexpr std::string_view PHONE_TOKEN = "ks2-phone1phone1phone1phone1phone1phone1phone1p";
constexpr std::string_view OTHER_PHONE_TOKEN = "ks2-phone2phone2phone2phone2phone2phone2phone2p";

struct Reply {
    int status = 0;
    nlohmann::json body;
    std::string text;
    // Falls back to "" for a missing key, but a present "error" that is not a text would throw.
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// Only the record is made. No file is written at final_path, and the reports on these resources
// still succeed, so a cleanup report is decided by the record and not by the disk.
NativeResource verified(std::string id, std::string upload_id, std::string asset_id, std::string filename,
                        std::string media_type, std::uint64_t size, std::optional<std::string> captured_at) {
    NativeResource r = resource(std::move(id), std::move(upload_id));
    r.asset_id = std::move(asset_id);
    r.filename = std::move(filename);
    r.media_type = std::move(media_type);
    r.size = size;
    r.received_bytes = size;
    r.captured_at = std::move(captured_at);
    r.status = "verified";
    r.final_path = "/b/2023/07/" + r.filename;
    return r;
}

class CleanupEventTest : public ::testing::Test {
protected:
    // Here the core is saved before it is shared, so no lock is needed yet. The table holds only
    // the cleanup routes; one test below swaps in the receiver's full table.
    void SetUp() override {
        auto loaded = load_core(folder.path());
        ASSERT_TRUE(loaded) << loaded.error();
        loaded->devices.emplace("phone-1", device("phone-1"));
        loaded->devices.emplace("phone-2", device("phone-2"));
        loaded->token_hashes.emplace(token_hash(PHONE_TOKEN), "phone-1");
        loaded->token_hashes.emplace(token_hash(OTHER_PHONE_TOKEN), "phone-2");
        loaded->uploads.emplace("upload-1", upload("upload-1"));
        loaded->uploads.emplace("upload-2", upload("upload-2"));
        loaded->uploads.emplace("upload-3", upload("upload-3", "phone-2"));
        // The set covers each way a resource can match a report. r1 and r2 share an asset and an
        // upload, r4 has the same asset in another upload of the same phone, r5 belongs to the
        // other phone, and r6 has no asset, no media type and no file extension. r2 was captured
        // an hour before r1, so the earliest time is not simply the first one listed.
        for (NativeResource r : {
                 verified("r1", "upload-1", "asset-A", "IMG_0001.HEIC", "image/heic", 100, "2023-07-14T09:00:00Z"),
                 verified("r2", "upload-1", "asset-A", "IMG_0001.MOV", "video/quicktime", 200, "2023-07-14T08:00:00Z"),
                 verified("r4", "upload-2", "asset-A", "IMG_0001.JPG", "image/jpeg", 300, std::nullopt),
                 verified("r5", "upload-3", "asset-B", "IMG_0005.HEIC", "image/heic", 500, std::nullopt),
                 verified("r6", "upload-1", "", "notes", "", 600, std::nullopt),
             }) {
            loaded->resources.insert_or_assign(r.resource_id, r);
        }
        // r3 keeps the status that resource() gives it instead of "verified", so a report naming
        // it must be refused.
        NativeResource pending = resource("r3", "upload-1");
        pending.asset_id = "asset-A";
        loaded->resources.insert_or_assign("r3", pending);
        // The resources were put into the map directly, so the ledger has to be built from them
        // before the save.
        loaded->rebuild_status_ledger();
        auto saved = loaded->save();
        ASSERT_TRUE(saved) << saved.error();
        core = share_core(std::move(*loaded));
        table = library::cleanup_event_routes();
    }

    // Hands the guard to the caller, who must drop it before calling a helper that locks again,
    // such as expect_ledger_consistent().
    auto locked() {
        auto held = core->lock();
        EXPECT_TRUE(held);
        return std::move(*held);
    }

    Reply request(std::string method, std::string target, std::string body = {},
                  std::string_view token = PHONE_TOKEN) {
        HttpRequest http;
        http.method = std::move(method);
        http.target = std::move(target);
        http.headers.emplace("authorization", fmt::format("Bearer {}", token));
        http.body = std::move(body);
        HttpResponse response = route_request_from_source(std::move(http), core, "127.0.0.1:50000", table);
        Reply reply;
        reply.status = response.status;
        // Other kinds of body leave the text empty and the JSON null. Text that is not JSON
        // becomes a discarded value instead of throwing.
        if (const auto* bytes = std::get_if<HttpResponseBody::Bytes>(&response.body.value)) {
            reply.text = bytes->data;
            reply.body = nlohmann::json::parse(bytes->data, nullptr, false);
        }
        return reply;
    }
    Reply report(const nlohmann::json& body, std::string_view token = PHONE_TOKEN) {
        return request("POST", "/api/v1/cleanup-events", body.dump(), token);
    }
    // The query is appended as it stands, so it brings its own "?" and any percent escapes.
    Reply list(std::string_view query = "", std::string_view token = PHONE_TOKEN) {
        return request("GET", fmt::format("/api/v1/cleanup-events{}", query), {}, token);
    }

    // Asks the database, not the core, which resources carry the removed flag. Each id is followed
    // by a blank, so two flagged rows read "r1 r2 " and none reads "". The ORDER BY keeps the text
    // independent of the order in which rows were flagged.
    std::string removed_rows() {
        std::string out;
        for (const auto& id : query_rows(receiver_store_path(folder.path()),
                                         "SELECT resource_id FROM resource_state WHERE removed = 1 ORDER BY resource_id")) {
            out += id + " ";
        }
        return out;
    }

    // Compares the ledger that was updated step by step with one computed from the resources,
    // uploads and events. A difference means some change to the core forgot its ledger update.
    void expect_ledger_consistent() {
        auto held = locked();
        // An entry with an empty set means the same as no entry, so such entries are dropped from
        // both sides first. The ledger is taken by value, which keeps the live one untouched.
        const auto without_empty_sets = [](NativeReceiverStatusLedger ledger) {
            for (auto* sets : {&ledger.upload_candidates, &ledger.active_upload_candidates}) {
                std::erase_if(*sets, [](const auto& entry) { return entry.second.empty(); });
            }
            return ledger;
        };
        const auto rebuilt = rebuild_status_ledger(held->resources, held->uploads, held->cleanup_events);
        EXPECT_TRUE(without_empty_sets(held->status_ledger) == without_empty_sets(rebuilt));
    }

    // The folder is declared first so that it outlives the core, as members are destroyed in
    // reverse order.
    kestrova::testing::ScratchFolder folder;
    SharedCore core;
    RouteTable table;
};

// Follows one report through its answer, the database rows, the core in memory and a reload from
// disk. All four must agree on the event and on which resources are removed.
TEST_F(CleanupEventTest, RecordsTheEventStoresItAndMarksTheResourcesRemoved) {
    // The report mixes good and bad values on purpose: blanks around the upload id, a number among
    // the resource ids, a repeated id, blank and repeated albums, a longitude out of range and a
    // text where a boolean belongs. None of these refuses the report; each is trimmed, dropped or
    // replaced by a default.
    const Reply reply = report({{"upload_id", " upload-1 "},
                                {"asset_id", "asset-A"},
                                {"resource_ids", {"r1", 7, "r2", "r1"}},
                                {"album_titles", {" Trip ", "", "Alps", "Trip"}},
                                {"location_latitude", -90},
                                {"location_longitude", 180.5},
                                {"favorite", true},
                                {"hidden", "yes"},
                                {"deleted_at", "2024-05-01T10:00:00Z"}});
    ASSERT_EQ(reply.status, 200) << reply.text;
    const nlohmann::json& event = reply.body["event"];
    // The id is made by the receiver, so only its shape can be checked: the prefix and 32
    // lowercase hex digits.
    EXPECT_TRUE(std::regex_match(event["cleanup_event_id"].get<std::string>(), std::regex("cleanup-[0-9a-f]{32}")));
    EXPECT_EQ(event["upload_id"], "upload-1");
    EXPECT_EQ(event["device_id"], "phone-1");
    EXPECT_EQ(event["device_name"], "Alice's iPhone");
    // A duplicated id is counted and summarized twice.
    EXPECT_EQ(event["resource_ids"], nlohmann::json({"r1", "r2", "r1"}));
    EXPECT_EQ(event["resource_count"], 3);
    // r1 counts twice: 100 + 200 + 100.
    EXPECT_EQ(event["total_bytes"], 400);
    EXPECT_EQ(event["media_types"], nlohmann::json({"image/heic", "video/quicktime"}));
    ASSERT_EQ(event["resource_summaries"].size(), 3U);
    // Index 1 is r2. The extension comes from the filename without its dot and keeps its upper
    // case.
    EXPECT_EQ(event["resource_summaries"][1],
              nlohmann::json({{"extension", "MOV"}, {"media_type", "video/quicktime"}, {"resource_type", "photo"},
                              {"size", 200}}));
    EXPECT_EQ(event["captured_at"], "2023-07-14T08:00:00Z");  // the earliest of the covered resources
    // -90 lies on the limit and is accepted, given back as a floating-point number. The longitude
    // 180.5 is past its limit of 180 and becomes null without affecting the latitude.
    EXPECT_EQ(event["location_latitude"], -90.0);
    EXPECT_TRUE(event["location_longitude"].is_null());
    // " Trip " and "Trip" are the same album once trimmed, the empty title is dropped, and the
    // rest is sorted.
    EXPECT_EQ(event["album_titles"], nlohmann::json({"Alps", "Trip"}));
    EXPECT_EQ(event["favorite"], true);
    // Only a real boolean counts; the text "yes" reads as false.
    EXPECT_EQ(event["hidden"], false);
    // A missing audit time is an empty text, not null.
    EXPECT_EQ(event["audited_at"], "");
    EXPECT_EQ(event["deleted_at"], "2024-05-01T10:00:00Z");
    // Pins the number of members, so a key added to or dropped from the payload shows up here even
    // if no line above names it.
    EXPECT_EQ(event.size(), 19U);

    EXPECT_EQ(removed_rows(), "r1 r2 ");
    // The event itself is part of the stored document, separate from the removed flags on the
    // resource rows.
    EXPECT_NE(stored_document(folder.path()).find(event["cleanup_event_id"].get<std::string>()), std::string::npos);
    {
        // This scope ends the lock before expect_ledger_consistent() takes it again.
        auto held = locked();
        ASSERT_EQ(held->cleanup_events.size(), 1U);
        EXPECT_EQ(library::cleanup_event_payload(held->cleanup_events[0]), event);
        EXPECT_EQ(held->status_ledger.removed_resource_count, 2U);  // r1 once
        // Removal is kept beside the status and does not replace it: the record still says
        // "verified".
        EXPECT_EQ(held->resources.find("r1")->status, "verified");
    }
    expect_ledger_consistent();

    // A later save keeps the flags, and a reload brings the event and the ledger back.
    {
        auto held = locked();
        auto saved = held->save();
        ASSERT_TRUE(saved) << saved.error();
    }
    EXPECT_EQ(removed_rows(), "r1 r2 ");
    // The core is dropped before the folder is loaded again, so what follows can only come from
    // disk.
    core.reset();
    auto reloaded = load_core(folder.path());
    ASSERT_TRUE(reloaded) << reloaded.error();
    ASSERT_EQ(reloaded->cleanup_events.size(), 1U);
    EXPECT_EQ(reloaded->cleanup_events[0].cleanup_event_id, event["cleanup_event_id"]);
    EXPECT_TRUE(reloaded->status_ledger.is_removed("r2"));
    EXPECT_EQ(reloaded->status_ledger.removed_resource_count, 2U);
}

// Sends every refused report to the same core and checks the state once at the end, so a trace
// left by any one of them fails the test.
TEST_F(CleanupEventTest, RefusedReportsChangeNothing) {
    const std::string base_before = base_payload(folder.path());
    const nlohmann::json a = {{"upload_id", "upload-1"}, {"asset_id", "asset-A"}};
    // Copies the valid upload and asset and adds or overrides keys, so each case differs from a
    // good report only in what it tests.
    const auto with = [&](nlohmann::json extra) {
        nlohmann::json body = a;
        body.update(extra);
        return body;
    };
    struct Case {
        nlohmann::json body;
        int status;
        std::string message;
    };
    // The expected errors also fix the order of the checks. upload-9 with r1 and no asset answers
    // "upload not found", though r1 would not match either, so the upload is looked up before its
    // resources. upload-3 answers 403 before r5 is examined. An upload of the other phone named in
    // resource_upload_ids gets the same answer as an unknown one. In the last case r3 refuses the
    // whole report although r1, which comes before it, is fine.
    const std::vector<Case> cases = {
        {nlohmann::json::object(), 400, "upload_id is invalid"},
        {nlohmann::json::array({a}), 400, "upload_id is invalid"},
        {{{"upload_id", "upload 1"}, {"resource_ids", {"r1"}}}, 400, "upload_id is invalid"},
        {{{"upload_id", 5}}, 400, "upload_id is invalid"},
        {{{"upload_id", "upload-9"}, {"resource_ids", {"r1"}}}, 404, "upload not found"},
        {{{"upload_id", "upload-3"}, {"resource_ids", {"r5"}}}, 403, "upload does not belong to paired device"},
        {with({{"resource_ids", {1, 2}}}), 400, "resource_ids are required"},
        {with({{"resource_ids", "r1"}}), 400, "resource_ids are required"},
        {{{"upload_id", "upload-1"}, {"resource_ids", {"r1"}}}, 404, "cleanup resource not found"},  // asset ""
        {with({{"resource_ids", {"ghost"}}}), 404, "cleanup resource not found"},
        {with({{"resource_ids", {"r4"}}}), 404, "cleanup resource not found"},  // held by upload-2
        {with({{"resource_ids", {"r1"}}, {"resource_upload_ids", {{"r1", "upload-9"}}}}), 404,
         "cleanup resource upload not found"},
        {with({{"resource_ids", {"r5"}}, {"resource_upload_ids", {{"r5", "upload-3"}}}}), 404,
         "cleanup resource upload not found"},
        {with({{"resource_ids", {"r1", "r3", "r2"}}}), 400, "cleanup resource is not verified"},
    };
    for (const auto& c : cases) {
        const Reply reply = report(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body.dump();
        EXPECT_EQ(reply.error(), c.message) << c.body.dump();
        // These refusals carry the message alone, without a machine-readable code.
        EXPECT_FALSE(reply.body.contains("error_code")) << c.body.dump();
    }
    // The stored document, the removed flags, the events and the ledger are checked separately
    // because a report writes to all of them.
    EXPECT_EQ(base_payload(folder.path()), base_before);
    EXPECT_EQ(removed_rows(), "");
    EXPECT_TRUE(locked()->cleanup_events.empty());
    EXPECT_EQ(locked()->status_ledger.removed_resource_count, 0U);
}

TEST_F(CleanupEventTest, ResourcesOfOtherUploadsAndCaptureTimes) {
    // r4 lies in another upload of the same phone; a member that is not a text is ignored.
    Reply reply = report({{"upload_id", "upload-1"},
                          {"asset_id", "asset-A"},
                          {"resource_ids", {"r4", "r1"}},
                          {"resource_upload_ids", {{"r4", "upload-2"}, {"r1", 12}}},
                          {"captured_at", ""},
                          {"location_latitude", 91},
                          {"location_longitude", "10"}});
    ASSERT_EQ(reply.status, 200) << reply.text;
    // An empty capture time sent by the phone is kept as sent. It is not replaced by the time
    // known for r1.
    EXPECT_EQ(reply.body["event"]["captured_at"], "");
    // r4 has 300 bytes and r1 has 100. r1 is found in the report's own upload because its entry in
    // resource_upload_ids is a number and is ignored.
    EXPECT_EQ(reply.body["event"]["total_bytes"], 400);
    // 91 is beyond the latitude limit, and the longitude is a text, which is not converted.
    EXPECT_TRUE(reply.body["event"]["location_latitude"].is_null());
    EXPECT_TRUE(reply.body["event"]["location_longitude"].is_null());

    // Without asset_id only resources with an empty asset match; none of them has a capture time.
    reply = report({{"upload_id", "upload-1"}, {"resource_ids", {"r6"}}});
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_TRUE(reply.body["event"]["captured_at"].is_null());
    // A blank media type is left out of the list, so r6 gives an empty array and not one holding
    // "".
    EXPECT_EQ(reply.body["event"]["media_types"], nlohmann::json::array());
    // The name "notes" has no dot, so there is no extension to report.
    EXPECT_EQ(reply.body["event"]["resource_summaries"][0]["extension"], "unknown");
    // The flags of both reports add up: r1 and r4 from the first, r6 from the second.
    EXPECT_EQ(removed_rows(), "r1 r4 r6 ");
    expect_ledger_consistent();
}

// Reporting is not idempotent: a phone that repeats a report gets a second event with its own id.
// The ledger counts removed resources and not events, so r1 still counts once.
TEST_F(CleanupEventTest, RepeatedReportIsRecordedAgain) {
    const nlohmann::json body = {{"upload_id", "upload-1"}, {"asset_id", "asset-A"}, {"resource_ids", {"r1"}}};
    const Reply first = report(body);
    const Reply second = report(body);
    ASSERT_EQ(first.status, 200) << first.text;
    ASSERT_EQ(second.status, 200) << second.text;
    EXPECT_NE(first.body["event"]["cleanup_event_id"], second.body["event"]["cleanup_event_id"]);
    EXPECT_EQ(locked()->cleanup_events.size(), 2U);
    EXPECT_EQ(locked()->status_ledger.removed_resource_count, 1U);
    expect_ledger_consistent();
}

TEST_F(CleanupEventTest, MissingStoreRowRollsTheWholeWriteBack) {
    // The row goes from the database only. The core still knows r2, so the report passes its
    // checks and fails while it is being written, after r1 has had its turn.
    run_sql(receiver_store_path(folder.path()), "DELETE FROM resource_state WHERE resource_id = 'r2'");
    // Taken after the row was deleted, so the later comparison covers the report alone.
    const std::string base_before = base_payload(folder.path());
    const Reply reply = report({{"upload_id", "upload-1"}, {"asset_id", "asset-A"}, {"resource_ids", {"r1", "r2"}}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error(), "receiver cleanup resource r2 is missing from the durable index");
    EXPECT_EQ(base_payload(folder.path()), base_before);
    EXPECT_EQ(removed_rows(), "");  // r1's flag went with the rollback
    // The core must show no trace either; otherwise its next save would store an event that the
    // failed write had rolled back.
    EXPECT_TRUE(locked()->cleanup_events.empty());
    EXPECT_FALSE(locked()->status_ledger.is_removed("r1"));
}

// The counterpart of the rollback test: here the failure comes after the commit, so the event must
// stay. A 500 from a cleanup report therefore does not prove that nothing was recorded.
TEST_F(CleanupEventTest, FolderSyncFailureAfterCommitKeepsTheEventInMemory) {
    std::string event_id;
    {
        auto held = locked();
        // Declared outside the inner scope so that the result outlives the injected fault, which
        // must be over before the save below opens anything.
        std::expected<nlohmann::json, HttpError> result;
        {
            // The folder sync opens the metadata folder: the first open the seam sees here.
            sys::FaultScope fail_open(sys::Op::open, 1, EIO);
            // Called directly under the held guard instead of through the route, so the core can
            // be examined and saved before anyone else gets the lock.
            result = library::record_cleanup_event(
                *held, "phone-1", {{"upload_id", "upload-1"}, {"asset_id", "asset-A"}, {"resource_ids", {"r1"}}});
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, 500);
        EXPECT_TRUE(result.error().message.starts_with("unable to sync receiver metadata folder: "))
            << result.error().message;
        ASSERT_EQ(held->cleanup_events.size(), 1U);
        event_id = held->cleanup_events[0].cleanup_event_id;
        EXPECT_TRUE(held->status_ledger.is_removed("r1"));
        // The next save must not erase what the store already holds.
        auto saved = held->save();
        ASSERT_TRUE(saved) << saved.error();
    }
    // The event and the flag are still in the store after a save written from memory, so both
    // sides held the same state.
    EXPECT_NE(stored_document(folder.path()).find(event_id), std::string::npos);
    EXPECT_EQ(removed_rows(), "r1 ");
    expect_ledger_consistent();
}

TEST_F(CleanupEventTest, TheReceiverRoutesServeBothRoutes) {
    // The other tests install the cleanup routes alone; this one shows that the receiver's own
    // table includes them.
    table = receiver_route_table();
    const Reply recorded = report({{"upload_id", "upload-1"}, {"asset_id", "asset-A"}, {"resource_ids", {"r2"}}});
    ASSERT_EQ(recorded.status, 200) << recorded.text;
    // The other phone asks, and still sees the event that phone-1 recorded.
    const Reply listed = list("", OTHER_PHONE_TOKEN);
    ASSERT_EQ(listed.status, 200) << listed.text;
    ASSERT_EQ(listed.body["events"].size(), 1U);
    EXPECT_EQ(listed.body["events"][0], recorded.body["event"]);
    // r2 counts as a video although its resource_type is "photo": its media type and its MOV
    // extension decide.
    EXPECT_EQ(listed.body["media_resource_counts"], nlohmann::json({{"other", 0}, {"photo", 0}, {"video", 1}}));
}

TEST(UniqueStrings, DropsBlanksSortsAndDeduplicates) {
    // Texts are compared as they are, not trimmed. " image/heic" stays apart from "image/heic" and
    // sorts first because a blank comes before letters, while the text made only of a blank is
    // dropped.
    const std::vector<std::string> texts = {"video/mp4", " ", "image/heic", "", "video/mp4", " image/heic"};
    EXPECT_EQ(library::unique_strings(texts), (std::vector<std::string>{" image/heic", "image/heic", "video/mp4"}));
}

// Puts handmade events straight into the core's list, so the listing can be tested with
// combinations that no report from the base fixture would produce.
class CleanupListingTest : public CleanupEventTest {
protected:
    static NativeCleanupEvent event(std::string id, std::string device_id, std::string reported_at,
                                    std::vector<nlohmann::json> summaries, std::vector<std::string> media_types = {},
                                    std::uint64_t count = 0) {
        NativeCleanupEvent e;
        e.cleanup_event_id = std::move(id);
        e.upload_id = "upload-1";
        e.device_id = std::move(device_id);
        e.device_name = "Alice's iPhone";
        // The count argument matters only without summaries; with summaries their number wins, so
        // the two cannot disagree.
        e.resource_count = summaries.empty() ? count : summaries.size();
        // Ten bytes for each resource, the same size that summary() writes, which makes the
        // expected byte totals easy to derive.
        e.total_bytes = 10 * e.resource_count;
        e.media_types = std::move(media_types);
        e.resource_summaries = std::move(summaries);
        e.reported_at = std::move(reported_at);
        return e;
    }
    static nlohmann::json summary(std::string type, std::string media_type, std::string extension) {
        return {{"extension", extension}, {"media_type", media_type}, {"resource_type", type}, {"size", 10}};
    }

    // The base setup has to run first because it creates the core. The events are not saved: the
    // listing reads them from memory.
    void SetUp() override {
        CleanupEventTest::SetUp();
        auto held = locked();
        // The order is deliberately not by time, so a listing that skipped its sort would fail. e1
        // and e2 carry summaries and are counted one by one; e3 to e5 have none and are counted as
        // a whole by their media types.
        held->cleanup_events = {
            event("e1", "phone-1", "2024-01-01T00:00:01Z", {summary("photo", "image/heic", "MOV")}),
            event("e2", "phone-2", "2024-01-02T00:00:00Z",
                  {summary("photo", "image/heic", "HEIC"), nlohmann::json{{"resource_type", "removed_item"}},
                   nlohmann::json{{"media_type", 5}}}),
            event("e3", "phone-1", "2024-01-01T00:00:01Z", {}, {"video/mp4", "image/heic"}, 3),
            event("e4", "phone-1", "2023-12-31T00:00:00Z", {}, {"IMAGE/PNG"}, 2),
            event("e5", "phone-2", "2023-12-30T00:00:00Z", {}, {}, 4),
        };
    }

    // The reply must have been checked first, since "events" is looked up in a constant body and
    // has to exist.
    static std::vector<std::string> ids(const Reply& reply) {
        std::vector<std::string> out;
        for (const auto& e : reply.body["events"]) out.push_back(e["cleanup_event_id"]);
        return out;
    }
};

TEST_F(CleanupListingTest, NoEventsGivesZeroTotals) {
    // A fresh core would do as well, but here the fixture's five events must go first.
    locked()->cleanup_events.clear();
    const Reply reply = list();
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(reply.body, nlohmann::json::parse(R"({"events": [], "limit": 50, "offset": 0, "total": 0,
        "total_bytes": 0, "total_resources": 0, "media_resource_counts": {"other": 0, "photo": 0, "video": 0}})"));
}

TEST_F(CleanupListingTest, NewestFirstWithTotalsOverEveryMatchingEvent) {
    // Any paired device lists every device's events.
    const Reply reply = list("", OTHER_PHONE_TOKEN);
    ASSERT_EQ(reply.status, 200) << reply.text;
    // e1 and e3 share a second and keep their recording order.
    EXPECT_EQ(ids(reply), (std::vector<std::string>{"e2", "e1", "e3", "e4", "e5"}));
    EXPECT_EQ(reply.body["total"], 5);
    // 1 + 3 + 3 + 2 + 4 resources for e1 to e5, at ten bytes each.
    EXPECT_EQ(reply.body["total_resources"], 13);
    EXPECT_EQ(reply.body["total_bytes"], 130);
    // e1: MOV counts as a video; e2: a photo, "removed" holds "mov", and a summary without texts
    // is other; e3 names a video; e4 a photo; e5 names nothing.
    EXPECT_EQ(reply.body["media_resource_counts"], nlohmann::json({{"other", 5}, {"photo", 3}, {"video", 5}}));
    // The newest event stands at index 1 in the core, which ties the listing to the same payload
    // that a report answers with.
    EXPECT_EQ(reply.body["events"][0], library::cleanup_event_payload(locked()->cleanup_events[1]));
    EXPECT_EQ(locked()->cleanup_events[0].cleanup_event_id, "e1");  // the list itself keeps its order
}

TEST_F(CleanupListingTest, QueryKeys) {
    struct Case {
        std::string query;
        std::vector<std::string> ids;
        int limit;
        int offset;
        int total;
    };
    const std::vector<std::string> all = {"e2", "e1", "e3", "e4", "e5"};
    // Limits are forced into 1 to 200, and a limit that is no number or is negative falls back to
    // 50. "%2B2" decodes to "+2" and reads as 2. An offset too large for an integer counts as 0,
    // while one at the end gives an empty page. The first device_id wins, a blank one filters
    // nothing, and case matters.
    const std::vector<Case> cases = {
        {"?limit=0", {"e2"}, 1, 0, 5},
        {"?limit=1000", all, 200, 0, 5},
        {"?limit=abc", all, 50, 0, 5},
        {"?limit=-1", all, 50, 0, 5},
        {"?limit=%2B2&offset=1", {"e1", "e3"}, 2, 1, 5},
        {"?offset=5", {}, 50, 5, 5},
        {"?offset=99999999999999999999", all, 50, 0, 5},
        {"?device_id=phone-1", {"e1", "e3", "e4"}, 50, 0, 3},
        {"?device_id=phone-1&device_id=phone-2", {"e1", "e3", "e4"}, 50, 0, 3},
        {"?device_id=%20%20", all, 50, 0, 5},
        {"?device_id=PHONE-1", {}, 50, 0, 0},
    };
    for (const auto& c : cases) {
        const Reply reply = list(c.query);
        ASSERT_EQ(reply.status, 200) << c.query << " " << reply.text;
        EXPECT_EQ(ids(reply), c.ids) << c.query;
        EXPECT_EQ(reply.body["limit"], c.limit) << c.query;
        EXPECT_EQ(reply.body["offset"], c.offset) << c.query;
        // The total counts the matching events before limit and offset cut the page, so "?limit=0"
        // shows one event and still says 5.
        EXPECT_EQ(reply.body["total"], c.total) << c.query;
    }
    const Reply none = list("?device_id=phone-9");
    // The sums follow the filter too: a device without events gets zeros, not the totals of all
    // devices.
    EXPECT_EQ(none.body["total_resources"], 0);
    EXPECT_EQ(none.body["media_resource_counts"], nlohmann::json({{"other", 0}, {"photo", 0}, {"video", 0}}));
}

// The sums must stick at the largest value. Plain unsigned addition would wrap round and report a
// tiny total for a huge one.
TEST_F(CleanupListingTest, SumsStopAtTheLargestValue) {
    constexpr std::uint64_t MAX = UINT64_MAX;
    struct Case {
        const char* name;
        std::vector<NativeCleanupEvent> events;
        std::uint64_t total_resources, total_bytes, video;
    };
    // The byte total is set by hand because ten times such a count would itself overflow in
    // event().
    const auto counted = [](std::string id, std::uint64_t count, std::uint64_t bytes) {
        NativeCleanupEvent e = event(std::move(id), "phone-1", "2024-01-01T00:00:00Z", {}, {"video/mp4"}, count);
        e.total_bytes = bytes;
        return e;
    };
    // Has a summary, so it is counted through the path for single resources and not through the
    // one that adds a whole count.
    const auto one_video = [](std::string id) {
        NativeCleanupEvent e = event(std::move(id), "phone-1", "2024-01-01T00:00:00Z", {summary("video", "", "MOV")});
        e.total_bytes = 1;
        return e;
    };
    // The first case reaches the limit exactly: MAX - 1 + 1. In the second, MAX - 1 + 5 would wrap
    // to 3. In the third the video bucket is already full, and one more summary would turn it to
    // 0.
    const std::vector<Case> cases = {
        {"two that fit", {counted("a", MAX - 1, MAX - 10), counted("b", 1, 10)}, MAX, MAX, MAX},
        {"two past the largest value", {counted("a", MAX - 1, MAX - 1), counted("b", 5, 5)}, MAX, MAX, MAX},
        {"a summary after a full bucket", {counted("a", MAX, MAX), one_video("b")}, MAX, MAX, MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        locked()->cleanup_events = c.events;
        const Reply reply = list();
        ASSERT_EQ(reply.status, 200) << reply.text;
        EXPECT_EQ(reply.body["total"], c.events.size());
        // Read as unsigned 64-bit because the largest value does not fit a signed integer.
        EXPECT_EQ(reply.body["total_resources"].get<std::uint64_t>(), c.total_resources);
        EXPECT_EQ(reply.body["total_bytes"].get<std::uint64_t>(), c.total_bytes);
        EXPECT_EQ(reply.body["media_resource_counts"]["video"].get<std::uint64_t>(), c.video);
    }
}

}  // namespace
}  // namespace kestrova::native_receiver::testing
