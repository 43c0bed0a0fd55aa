/*
 * These tests hold a status ledger that is moved along record by record against one rebuilt from
 * scratch out of the same records, and fail as soon as the two differ. Most of them work through
 * one helper that owns the resources, uploads and cleanup events and passes every change of them
 * on to the ledger, so the ledger stays a pure function of those three. A change has to reach the
 * maps and the ledger together, and the ledger needs the record as it was before the change to
 * take its figures out again. Further tests pin expected numbers by hand for ordering, saturation,
 * removal, path keys and packed identities, because two ledgers that are wrong in the same way
 * would still compare equal.
 */
#include "native_receiver/core/status_ledger.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova::native_receiver {
namespace {

// The ceiling of the ledger's byte sums: value() reads as this once the true sum would pass 64
// bits.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Derives a well-formed digest from an id, so equal ids give equal digests without hashing. Each
// character becomes the hex digit of its code modulo 16 and the rest stays '0': "r1" gives 114 %
// 16 = 2 and 49 % 16 = 1, so "21" and 62 zeros. Characters 16 apart collide, so different ids do
// not guarantee different digests.
std::string digest_for(const std::string& id) {
    std::string digest(64, '0');
    for (std::size_t i = 0; i < id.size() && i < 64; ++i) digest[i] = "0123456789abcdef"[id[i] % 16];
    return digest;
}

// Builds a record whose asset, filename and digest all follow from the id, so two records share
// content only where a test copies the digest over. Status and received bytes are taken as given,
// even when they contradict each other. Speed, error and paths are left for the caller to set, and
// records that keep the default time tie on it.
NativeResource make(std::string id, std::string upload_id, std::string status, std::uint64_t size,
                    std::uint64_t received, std::string updated_at = "2024-05-01T10:00:00Z") {
    NativeResource resource;
    resource.resource_id = id;
    resource.upload_id = std::move(upload_id);
    resource.asset_id = "asset-" + id;
    resource.resource_type = "photo";
    resource.filename = id + ".heic";
    resource.media_type = "image/heic";
    resource.size = size;
    resource.sha256 = digest_for(id);
    resource.received_bytes = received;
    resource.status = std::move(status);
    resource.updated_at = std::move(updated_at);
    return resource;
}

// The device id is stored exactly as passed, blanks included; the records below use that for "
// phone-2 ".
NativeUpload upload(std::string id, std::string device_id, std::string created_at) {
    return NativeUpload{.upload_id = id, .device_id = std::move(device_id), .device_name = "Phone",
                        .created_at = std::move(created_at)};
}

// The core's records with the ledger moved alongside them, the way the receiver does it.
struct Records {
    NativeResourceMap resources;
    NativeUploadMap uploads;
    std::vector<NativeCleanupEvent> cleanup_events;
    // Derived from the three members above. It is rebuilt once in the constructor and from then on
    // moved only by small steps, so an error in any step stays visible to the next comparison.
    NativeReceiverStatusLedger ledger;

    // The ledger is built after the uploads are in, because put, erase and cleanup do not touch
    // uploads and so would not bring them into the ledger later. The set covers a plain device id,
    // one with blanks around it, and the import upload, whose resources do not count as being on a
    // phone.
    Records() {
        for (NativeUpload u : {upload("upload-a", "phone-1", "2024-05-01T09:00:00Z"),
                               upload("upload-b", " phone-2 ", "2024-05-01T09:00:00Z"),
                               upload("legacy-import", "legacy-import", "2024-04-01T00:00:00Z")}) {
            uploads.emplace(u.upload_id, u);
        }
        ledger = rebuild();
    }

    // Returns a fresh ledger and leaves the member alone; assigning the result to the member would
    // wipe out the very drift the tests look for.
    NativeReceiverStatusLedger rebuild() const { return rebuild_status_ledger(resources, uploads, cleanup_events); }

    void put(const NativeResource& resource) {
        // A new id has nothing to take away and goes through add; a known id must go through a
        // replacement, or its old figures would stay in the sums beside the new ones.
        const auto found = resources.find(resource.resource_id);
        if (!found) {
            resources.insert(resource);
            ledger.add(resource, uploads);
            return;
        }
        // The old record is still needed after the map has changed: the ledger takes out what that
        // record had added, then reads the new one from the map. Assigning first is what lets the
        // replacement find the new record.
        const NativeResource& previous = *found;
        resources.insert_or_assign(resource);
        replace_status_resource(ledger, previous, resources, uploads);
    }

    // Edits a copy, so the stored record is still the old one when put looks it up. The id must
    // exist, since the lookup is dereferenced unchecked, and the edit must leave resource_id
    // alone, or put would add a second record instead of replacing this one.
    void change(const std::string& id, const std::function<void(NativeResource&)>& edit) {
        NativeResource resource = *resources.find(id);
        edit(resource);
        put(resource);
    }

    void erase(const std::string& id) {
        // A copy, as the stored record is about to go. With nothing left under the id, the same
        // replacement call that put uses comes down to taking the old figures away. The id must be
        // present.
        const NativeResource previous = *resources.find(id);
        resources.erase(id);
        replace_status_resource(ledger, previous, resources, uploads);
    }

    // Takes at least one id, because the first one names the event. The event is recorded as well
    // as applied, so that a rebuild sees the same removals. Ids may name resources that do not
    // exist yet, and repeating a first id simply records a second event under the same event id.
    void cleanup(std::vector<std::string> ids) {
        cleanup_events.push_back(NativeCleanupEvent{.cleanup_event_id = "cleanup-" + ids.front(), .resource_ids = ids});
        ledger.mark_removed(ids, resources, uploads);
    }
};

// Empty candidate sets stay behind after incremental removals; a rebuild makes none.
NativeReceiverStatusLedger without_empty_candidate_sets(NativeReceiverStatusLedger ledger) {
    // Works on the by-value copy, so the caller's ledger keeps its empty sets. Just these two maps
    // hold one set per upload; recent_candidates is a single set and can be compared as it is.
    std::erase_if(ledger.upload_candidates, [](const auto& entry) { return entry.second.empty(); });
    std::erase_if(ledger.active_upload_candidates, [](const auto& entry) { return entry.second.empty(); });
    return ledger;
}

// Compares part by part before comparing the whole, so that a failure names the part that drifted.
// The checks are EXPECTs, so one wrong part does not hide the others. Only the incremental side is
// trimmed, because the argument order fixes which side can hold empty sets.
void expect_same_ledger(const NativeReceiverStatusLedger& incremental, const NativeReceiverStatusLedger& rebuilt) {
    const NativeReceiverStatusLedger actual = without_empty_candidate_sets(incremental);
    EXPECT_TRUE(actual.totals == rebuilt.totals) << "totals";
    EXPECT_EQ(actual.totals.total_bytes.value(), rebuilt.totals.total_bytes.value());
    EXPECT_EQ(actual.totals.resource_count, rebuilt.totals.resource_count);
    EXPECT_EQ(actual.totals.bytes_per_second_sum, rebuilt.totals.bytes_per_second_sum);
    EXPECT_EQ(actual.totals.status_counts, rebuilt.totals.status_counts);
    EXPECT_EQ(actual.totals.latest_updated_at, rebuilt.totals.latest_updated_at);
    EXPECT_EQ(actual.upload_latest_times, rebuilt.upload_latest_times);
    EXPECT_TRUE(actual.upload_totals == rebuilt.upload_totals) << "upload_totals";
    EXPECT_TRUE(actual.upload_candidates == rebuilt.upload_candidates) << "upload_candidates";
    EXPECT_TRUE(actual.active_upload_candidates == rebuilt.active_upload_candidates) << "active_upload_candidates";
    EXPECT_TRUE(actual.recent_candidates == rebuilt.recent_candidates) << "recent_candidates";
    EXPECT_EQ(actual.removed_resource_ids, rebuilt.removed_resource_ids);
    EXPECT_EQ(actual.removed_resource_count, rebuilt.removed_resource_count);
    EXPECT_EQ(actual.verified_on_device_resources, rebuilt.verified_on_device_resources);
    EXPECT_EQ(actual.verified_on_device_bytes.value(), rebuilt.verified_on_device_bytes.value());
    EXPECT_EQ(actual.final_path_counts, rebuilt.final_path_counts);
    EXPECT_EQ(actual.storage_path_counts, rebuilt.storage_path_counts);
    EXPECT_TRUE(actual.verified_logical_resources == rebuilt.verified_logical_resources) << "logical index";
    EXPECT_TRUE(actual.verified_content_resources == rebuilt.verified_content_resources) << "content index";
    // Reaches whatever the ledger's own equality covers beyond the parts listed above.
    EXPECT_TRUE(actual == rebuilt) << "whole ledger";
}

// One named change to the records. It has to go through the methods of Records, since writing to
// the maps directly would leave the ledger behind.
struct Step {
    const char* name;
    std::function<void(Records&)> apply;
};

// Applies the steps in turn, comparing the ledger moved along with a rebuilt one after each.
void expect_each_step_matches_a_rebuild(Records& records, const std::vector<Step>& steps) {
    // The steps share one set of records, so their order matters: later ones edit or erase what
    // earlier ones put. Comparing after each step catches an error that a later step would cancel
    // out, such as a count added wrongly and then removed wrongly.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.apply(records);
        expect_same_ledger(records.ledger, records.rebuild());
    }
}

// Walks resources through their whole life: arrival, transfer, verification, failure, removal on
// the phone, replacement and erasure. The hand-computed figures at the end then check the final
// ledger on its own, apart from the rebuild.
TEST(StatusLedger, IncrementalChangesMatchARebuildAfterEveryStep) {
    const std::vector<Step> steps = {
        {"add pending", [](Records& r) { r.put(make("r1", "upload-a", "pending", 200, 0)); }},
        {"add uploading with speed",
         [](Records& r) {
             NativeResource resource = make("r2", "upload-a", "uploading", 100, 10, "2024-05-01T10:00:01Z");
             resource.bytes_per_second = 1000.0;
             r.put(resource);
         }},
        {"add verified with paths",
         [](Records& r) {
             NativeResource resource = make("r3", "upload-a", "verified", 50, 50);
             // Backslashes in both paths, where r2 later gets forward slashes: the counts are kept
             // under normalized keys, so both spellings must be taken out under the key they were
             // added with.
             resource.final_path = "/backup\\2024\\05\\r3.heic";
             resource.storage_relative_path = "2024\\05\\r3.heic";
             r.put(resource);
         }},
        {"add imported",
         [](Records& r) {
             // Belongs to the import upload, so it counts in the totals but not among the
             // resources on a phone. It is also the one video, which the check of video_count
             // relies on.
             NativeResource resource = make("l1", "legacy-import", "verified", 70, 70);
             resource.media_type = "video/quicktime";
             resource.resource_type = "video";
             resource.final_path = "/backup/2023/01/l1.mov";
             resource.storage_relative_path = "2023/01/l1.mov";
             r.put(resource);
         }},
        {"chunk arrives",
         [](Records& r) {
             // All 100 bytes are in while the status is still "uploading", so r2 stays a candidate
             // of its upload but is no longer an active one. Speed and time move too, so the speed
             // sum and the latest time must both let go of the old value.
             r.change("r2", [](NativeResource& x) {
                 x.received_bytes = 100;
                 x.bytes_per_second = 1500.5;
                 x.updated_at = "2024-05-01T10:00:05Z";
             });
         }},
        {"verifying", [](Records& r) { r.change("r2", [](NativeResource& x) { x.status = "verifying"; }); }},
        {"verified",
         [](Records& r) {
             // The speed falls to 0 in the same change that ends the transfer, and the paths
             // appear only now, so one replacement has to move the status count, the speed sum,
             // the verified indexes and the path counts at once.
             r.change("r2", [](NativeResource& x) {
                 x.status = "verified";
                 x.bytes_per_second = 0.0;
                 x.final_path = "/backup/2024/05/r2.heic";
                 x.storage_relative_path = "2024/05/r2.heic";
             });
         }},
        {"size changes", [](Records& r) { r.change("r1", [](NativeResource& x) { x.size = 300; }); }},
        {"failures",
         [](Records& r) {
             // Two failures that differ in their error text: "resource audit failed" is one of the
             // texts counted as an audit failure, "connection lost" is not.
             NativeResource audit = make("r4", "upload-b", "failed", 10, 10);
             audit.error = "resource audit failed";
             r.put(audit);
             NativeResource other = make("r5", "upload-b", "failed", 10, 3);
             other.error = "connection lost";
             r.put(other);
         }},
        {"unknown status", [](Records& r) { r.put(make("r6", "upload-b", "paused", 20, 5)); }},
        {"cleanup event", [](Records& r) { r.cleanup({"r3", "l1", "r-later"}); }},
        {"resource arrives under a removed id", [](Records& r) { r.put(make("r-later", "upload-a", "verified", 5, 5)); }},
        {"same cleanup again", [](Records& r) { r.cleanup({"r3"}); }},
        {"sums saturate",
         [](Records& r) {
             // The resources already there add up to 565 bytes, so h1 with MAX - 10 takes the
             // total past the ceiling and h2 goes far beyond it. Both are erased later, and the
             // total must then come back to the exact small number, which works only if the sum
             // keeps what lies above the ceiling.
             r.put(make("h1", "upload-b", "verified", MAX - 10, MAX - 10));
             r.put(make("h2", "upload-b", "uploading", MAX, MAX / 2));
         }},
        {"saturated sum gives back exactly", [](Records& r) { r.erase("h1"); }},
        {"remove from the middle", [](Records& r) { r.erase("r1"); }},
        {"remove every resource of an upload",
         [](Records& r) {
             // Leaves upload-b without any resource. Its aggregate must disappear while its empty
             // candidate set stays behind, as checked at the end.
             for (const char* id : {"h2", "r4", "r5", "r6"}) r.erase(id);
         }},
        {"audit fails a verified resource",
         [](Records& r) {
             // A verified resource turns into an audit failure and so has to leave the verified
             // indexes, not just change its status count.
             r.change("r2", [](NativeResource& x) {
                 x.status = "failed";
                 x.error = "final file is missing";
             });
         }},
        {"imported resource replaced", [](Records& r) { r.change("l1", [](NativeResource& x) { x.size = 71; }); }},
    };

    Records records;
    expect_each_step_matches_a_rebuild(records, steps);

    // What is left: r2 (failed by the audit, 100 bytes), r3 (verified, removed), l1 (imported,
    // removed, 71 bytes), r-later (verified, removed before it arrived).
    const NativeReceiverStatusLedger& ledger = records.ledger;
    // The sum below is 226, although h1 and h2 had driven the total to the ceiling in between:
    // nothing was lost by saturating.
    EXPECT_EQ(ledger.totals.resource_count, 4u);
    EXPECT_EQ(ledger.totals.total_bytes.value(), 100u + 50u + 71u + 5u);
    EXPECT_EQ(ledger.totals.audit_failed_resource_count, 1u);
    EXPECT_EQ(ledger.totals.video_count, 1u);
    EXPECT_EQ(ledger.removed_resource_count, 2u);  // r3 and r-later; never the imported one
    // None of the four qualifies: r2 has failed, r3 and r-later were removed, and l1 was imported.
    EXPECT_EQ(ledger.verified_on_device_resources, 0u);
    EXPECT_EQ(ledger.upload_aggregate("legacy-import")->resource_count, 1u);
    // An emptied upload loses its aggregate but keeps an empty candidate set. That difference from
    // a rebuild is allowed, and it is why the comparison trims empty sets first.
    EXPECT_EQ(ledger.upload_aggregate("upload-b"), nullptr);
    ASSERT_TRUE(ledger.upload_candidates.contains("upload-b"));
    EXPECT_TRUE(ledger.upload_candidates.at("upload-b").empty());
    // The logical index drops resources removed on the phone, the content index keeps them. So the
    // first is empty here, while the second still holds r3, l1 and r-later, each with its own
    // content.
    EXPECT_TRUE(ledger.verified_logical_resources.empty());
    EXPECT_EQ(ledger.verified_content_resources.size(), 3u);
}

// Ids as phones make them and as tests do, times of the receiver's form and others: the packed
// forms the indexes keep must answer as the texts would.
TEST(StatusLedger, PackedIdsTimesAndPathsMatchARebuild) {
    // Four ids that are easy to mix up once packed: two differ only in their ending, one is a bare
    // lower-case identifier, and one has a single lower-case group among upper-case ones. Each
    // must stay an id of its own and come back with its letter case intact.
    const std::string photo = "8F3B2C1D-1234-4ABC-9DEF-0123456789AB/L0/001-photo";
    const std::string video = "8F3B2C1D-1234-4ABC-9DEF-0123456789AB/L0/001-pairedVideo";
    const std::string lower = "8f3b2c1d-1234-4abc-9def-0123456789ab";
    const std::string mixed = "8F3B2C1D-1234-4abc-9DEF-0123456789AB/L0/001-photo";
    // The asset takes the first 36 characters of the id and the file name the first 8, or the
    // whole id where it is shorter. The photo and the mixed-case id therefore get the same path in
    // one folder, "/backup/2024/05/8F3B2C1D.HEIC", while the lower-case id gets a path that
    // differs only in case.
    const auto verified = [](const std::string& id, std::string updated_at, std::string folder) {
        NativeResource resource = make(id, "upload-a", "verified", 10, 10, std::move(updated_at));
        resource.asset_id = id.substr(0, 36) + "/L0/001";
        resource.final_path = "/backup/" + folder + "/" + id.substr(0, 8) + ".HEIC";
        resource.storage_relative_path = folder + "/" + id.substr(0, 8) + ".HEIC";
        return resource;
    };
    const std::vector<Step> steps = {
        {"phone ids",
         [&](Records& r) {
             r.put(verified(photo, "2024-05-01T10:00:09Z", "2024/05"));
             r.put(verified(video, "2024-05-01T10:00:09Z", "2024/06"));
             r.put(verified(lower, "2024-05-01T10:00:10Z", "2024/05"));
             r.put(verified(mixed, "2024-05-01T10:00:09Z", "2024/05"));
         }},
        {"odd times among receiver ones",
         [&](Records& r) {
             // A fraction of a second and an empty text do not have the receiver's usual form, yet
             // they must sort among the usual times as plain text: '.' comes before 'Z', so
             // "09.5Z" counts as older than "09Z".
             r.put(verified("r-odd", "2024-05-01T10:00:09.5Z", "2024/05"));
             r.put(verified("r-none-of-the-usual-form", "", "2024/07"));
             r.put(make("r-pending", "upload-a", "pending", 10, 0, "2024-05-01T10:00:11Z"));
         }},
        {"a verified one fails", [&](Records& r) { r.change(video, [](NativeResource& x) { x.status = "failed"; }); }},
        {"a time moves into the odd form",
         [&](Records& r) { r.change(lower, [](NativeResource& x) { x.updated_at = "2024-05-01T10:00:10+00:00"; }); }},
        {"removed on the phone", [&](Records& r) { r.cleanup({photo}); }},
        {"one of a shared path leaves", [&](Records& r) { r.erase(mixed); }},
    };
    Records records;
    expect_each_step_matches_a_rebuild(records, steps);

    const NativeReceiverStatusLedger& ledger = records.ledger;
    std::vector<std::string> order;
    // Status goes before time: the pending one leads, then the failed video, and only the four
    // verified ones are ordered by time, newest first. The ids read from the keys must be the full
    // original texts.
    for (const TransferCandidateKey& key : ledger.upload_candidates.at("upload-a")) order.push_back(key.resource_id);
    // As text orders the times: "…10+00:00" > "…09Z" > "…09.5Z" > "".
    EXPECT_EQ(order, (std::vector<std::string>{"r-pending", video, lower, photo, "r-odd", "r-none-of-the-usual-form"}));
    // The photo and the mixed-case id shared a path; the photo still holds it.
    EXPECT_EQ(ledger.final_path_counts.count_of("/backup/2024/05/8F3B2C1D.HEIC"), 1u);
    // The video has failed by now but still carries its paths, and they still count: the path
    // counts follow the paths of a record, not its status.
    EXPECT_EQ(ledger.storage_path_counts.count_of("2024/06/8F3B2C1D.HEIC"), 1u);
    EXPECT_EQ(ledger.storage_path_counts.count_of("2024/07/r-none-o.HEIC"), 1u);
    // Slashes are normalized but letter case is not. The lower-case name matches the path of the
    // lower-case id, while the ending ".heic" matches nothing.
    EXPECT_TRUE(ledger.counts_final_path("/backup\\2024\\05\\8f3b2c1d.HEIC"));
    EXPECT_FALSE(ledger.counts_final_path("/backup/2024/05/8F3B2C1D.heic"));

    // The upload's device and the asset are part of this identity, so the lower-case id does not
    // meet the photo although their ids differ only in case and ending.
    const auto identity = *logical_resource_identity(*records.resources.find(lower), records.uploads);
    ASSERT_NE(ledger.verified_logical_resource_ids(identity), nullptr);
    EXPECT_EQ(*ledger.verified_logical_resource_ids(identity), (ResourceIdSet{lower}));
    // The photo was removed on the phone. Its content must still be found, because the stored copy
    // exists, while the lookup by logical identity further down must find nothing.
    const auto content = *stored_resource_content_identity(*records.resources.find(photo), records.uploads);
    ASSERT_NE(ledger.verified_content_resource_ids(content), nullptr);
    EXPECT_EQ(*ledger.verified_content_resource_ids(content), (ResourceIdSet{photo}));  // removed ones too
    EXPECT_EQ(ledger.verified_logical_resource_ids(*logical_resource_identity(*records.resources.find(photo),
                                                                              records.uploads)),
              nullptr);
    // The digest has to contain a letter for this check to mean anything, and it does: the dashes
    // in the photo's id give 45 % 16 = 13, a 'd'. In upper case it names the same bytes but is not
    // the normalized form, so the lookup finds nothing.
    StoredResourceContentIdentity upper_digest = content;
    std::ranges::transform(upper_digest.sha256, upper_digest.sha256.begin(),
                           [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    EXPECT_EQ(ledger.verified_content_resource_ids(upper_digest), nullptr);  // only normalized digests match
}

// Shows that a sum at the ceiling still knows its true value. The sizes add up to MAX - 1 + 7,
// which is 6 too many, and taking MAX - 1 away again must leave exactly 7 and not 1.
TEST(StatusLedger, SaturatedSumsStayAtTheLargestValueAndGiveBackTheRest) {
    Records records;
    records.put(make("a", "upload-a", "verified", MAX - 1, MAX - 1));
    // More received than its size, 9 against 7, so the plain and the bounded sum of received bytes
    // end differently: the bounded one counts at most the size.
    records.put(make("b", "upload-a", "verified", 7, 9));
    const NativeReceiverStatusLedger& ledger = records.ledger;
    EXPECT_EQ(ledger.totals.total_bytes.value(), MAX);
    EXPECT_EQ(ledger.totals.received_bytes_sum.value(), MAX);
    EXPECT_EQ(ledger.totals.bounded_received_bytes.value(), MAX);
    EXPECT_EQ(ledger.totals.verified_bytes.value(), MAX);
    EXPECT_EQ(ledger.verified_on_device_bytes.value(), MAX);

    records.erase("a");
    EXPECT_EQ(ledger.totals.total_bytes.value(), 7u);
    EXPECT_EQ(ledger.totals.received_bytes_sum.value(), 9u);
    EXPECT_EQ(ledger.totals.bounded_received_bytes.value(), 7u);
    EXPECT_EQ(ledger.verified_on_device_bytes.value(), 7u);

    // Taking away what was never there stops at 0.
    NativeResource ghost = make("ghost", "upload-a", "verified", 100, 100);
    // Goes to the ledger directly, because the ghost is not in the records; the null means there
    // is no new record to add. Taking 100 from 7 must stop at 0 and not wrap to a huge number.
    // Afterwards the ledger no longer describes the records, which still hold "b", so this has to
    // be the last step.
    records.ledger.replace(ghost, nullptr, records.uploads);
    EXPECT_EQ(ledger.totals.total_bytes.value(), 0u);
    EXPECT_EQ(ledger.totals.resource_count, 0u);
    EXPECT_EQ(ledger.verified_on_device_resources, 0u);
}

// A default-made ledger and the rebuild of nothing are the same, so a default one is a valid start
// for adding records one at a time. With no uploads and no resources the latest values are absent,
// not empty texts.
TEST(StatusLedger, EmptyRecordsRebuildToAnEmptyLedger) {
    const NativeReceiverStatusLedger ledger = rebuild_status_ledger({}, {}, {});
    EXPECT_TRUE(ledger == NativeReceiverStatusLedger{});
    EXPECT_FALSE(ledger.latest_upload_id);
    EXPECT_FALSE(ledger.latest_upload_at);
    EXPECT_FALSE(ledger.totals.latest_updated_at);
    EXPECT_EQ(ledger.totals.total_bytes.value(), 0u);
}

// Creation time decides and the id only breaks ties: upload-z has the greatest id but is the
// oldest, and upload-c wins over upload-b at the same time.
TEST(StatusLedger, LatestUploadIsTheLatestCreatedWithTiesToTheGreaterId) {
    NativeUploadMap uploads;
    for (NativeUpload u : {upload("upload-b", "p", "2024-05-01T09:00:00Z"), upload("upload-c", "p", "2024-05-01T09:00:00Z"),
                           upload("upload-z", "p", "2024-04-30T23:59:59Z")}) {
        uploads.emplace(u.upload_id, u);
    }
    NativeReceiverStatusLedger ledger = rebuild_status_ledger({}, uploads, {});
    EXPECT_EQ(ledger.latest_upload_id, "upload-c");
    EXPECT_EQ(ledger.latest_upload_started_at, "2024-05-01T09:00:00Z");
    EXPECT_EQ(ledger.latest_upload_at, "2024-05-01T09:00:00Z");

    // The import upload is not left out here: created last, it becomes the latest upload.
    const NativeUpload legacy = upload("legacy-import", "legacy-import", "2024-06-01T00:00:00Z");
    uploads.emplace(legacy.upload_id, legacy);
    ledger = rebuild_status_ledger({}, uploads, {});
    EXPECT_EQ(ledger.latest_upload_id, "legacy-import");
}

TEST(StatusLedger, CandidatesFollowStatusRankThenNewestThenId) {
    Records records;
    // p1, v1 and f1 share one time, so only the status can put them in order.
    records.put(make("p1", "upload-a", "pending", 10, 0, "2024-05-01T10:00:09Z"));
    records.put(make("v1", "upload-a", "verified", 10, 10, "2024-05-01T10:00:09Z"));
    records.put(make("f1", "upload-a", "failed", 10, 1, "2024-05-01T10:00:09Z"));
    records.put(make("u-old", "upload-a", "uploading", 10, 1, "2024-05-01T10:00:01Z"));
    // Put before u-a although it must come after it: at the same time the id decides, not the
    // order of arrival.
    records.put(make("u-b", "upload-a", "committing", 10, 10, "2024-05-01T10:00:02Z"));
    records.put(make("u-a", "upload-a", "verifying", 10, 10, "2024-05-01T10:00:02Z"));
    // Still "uploading" with all 10 bytes in. It stays in the upload's list and in the count, but
    // not among the active ones. The committing and verifying ones have all their bytes too and do
    // stay active.
    records.put(make("u-done", "upload-a", "uploading", 10, 10, "2024-05-01T10:00:00Z"));
    // The newest of all, with a status the ledger does not know: it counts as pending but appears
    // in none of the candidate lists.
    records.put(make("x1", "upload-a", "paused", 10, 1, "2024-05-01T10:00:10Z"));
    const NativeReceiverStatusLedger& ledger = records.ledger;

    std::vector<std::string> order;
    for (const TransferCandidateKey& key : ledger.upload_candidates.at("upload-a")) order.push_back(key.resource_id);
    EXPECT_EQ(order, (std::vector<std::string>{"u-a", "u-b", "u-old", "u-done", "p1", "f1", "v1"}));

    std::vector<std::string> active;
    for (const TransferCandidateKey& key : ledger.active_upload_candidates.at("upload-a")) active.push_back(key.resource_id);
    EXPECT_EQ(active, (std::vector<std::string>{"u-a", "u-b", "u-old"}));  // every byte of u-done is in

    // This list runs across statuses by time, newest first, and holds just pending resources and
    // those in transfer. So p1, behind the uploads in the list above, comes first here.
    std::vector<std::string> recent;
    for (const RecentTransferCandidateKey& key : ledger.recent_candidates) recent.push_back(key.resource_id);
    EXPECT_EQ(recent, (std::vector<std::string>{"p1", "u-a", "u-b", "u-old", "u-done"}));

    // A key can be made for an unknown status, even though the ledger does not list the resource.
    EXPECT_EQ(transfer_candidate_key(*records.resources.find("x1")).rank, 4);
    EXPECT_EQ(ledger.totals.pending_resource_count, 2u);    // p1 and the unknown x1
    EXPECT_EQ(ledger.totals.uploading_resource_count, 4u);  // u-done still counts as uploading
    EXPECT_EQ(ledger.totals.status_counts.at("paused"), 1u);

    // The count kept under a status text goes away with its last resource instead of staying at 0.
    // The latest time falls back from 10:00:10 to the 10:00:09 that p1, v1 and f1 share.
    records.erase("x1");
    EXPECT_FALSE(ledger.totals.status_counts.contains("paused"));
    EXPECT_EQ(ledger.totals.latest_updated_at, "2024-05-01T10:00:09Z");
}

// The ledger keeps the latest time per upload and how many uploads share it, so the overall latest
// can fall back without a scan of all resources. The steps cover the critical cases: a shared time
// losing one of its two uploads must stay, and a time without uploads must go.
TEST(StatusLedger, LatestTimeOfAllIsTheLatestOfAnyUploadAfterEachChange) {
    Records records;
    records.put(make("a1", "upload-a", "verified", 10, 10, "2024-05-01T10:00:05Z"));
    records.put(make("a2", "upload-a", "verified", 10, 10, "2024-05-01T10:00:07Z"));
    records.put(make("b1", "upload-b", "pending", 10, 0, "2024-05-01T10:00:07Z"));
    records.put(make("b2", "upload-b", "pending", 10, 0, "2024-05-01T10:00:09Z"));
    // Stands in for the outer Step within this test and adds the latest time expected after the
    // change; nullopt means no resource is left.
    struct Step {
        const char* name;
        std::function<void(Records&)> apply;
        std::optional<std::string> latest;
    };
    const std::vector<Step> steps = {
        {"as put", [](Records&) {}, "2024-05-01T10:00:09Z"},
        {"the latest leaves", [](Records& r) { r.erase("b2"); }, "2024-05-01T10:00:07Z"},
        {"one of two uploads at that time leaves it", [](Records& r) { r.erase("a2"); }, "2024-05-01T10:00:07Z"},
        {"moved back in time",
         [](Records& r) { r.change("b1", [](NativeResource& x) { x.updated_at = "2024-05-01T10:00:01Z"; }); },
         "2024-05-01T10:00:05Z"},
        {"an upload emptied", [](Records& r) { r.erase("a1"); }, "2024-05-01T10:00:01Z"},
        {"nothing left", [](Records& r) { r.erase("b1"); }, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.apply(records);
        // The fixed value comes first, because the comparison after it would pass if both ledgers
        // were wrong in the same way.
        EXPECT_EQ(records.ledger.totals.latest_updated_at, step.latest);
        expect_same_ledger(records.ledger, records.rebuild());
    }
    // Counts that reached 0 must be taken out of the map, or an old time could come back as the
    // latest.
    EXPECT_TRUE(records.ledger.upload_latest_times.empty());
}

// Bytes compare as unsigned: 0xC3 is 195 and sorts after 'c' at 99, while as a signed char it
// would be negative and sort first. The last check is about the time, which runs the other way:
// the greater text comes first, even with the greater id.
TEST(StatusLedger, ByteTextOrderPutsAPrefixFirstAndHighBytesLast) {
    const TransferCandidateKey a{1, "t", "abc"};
    const TransferCandidateKey b{1, "t", "abcd"};
    const TransferCandidateKey c{1, "t", "ab\xc3\xa9"};
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT((TransferCandidateKey{1, "t\xc3\xa9", "z"}), (TransferCandidateKey{1, "t", "a"}));
}

// Follows one phone resource and one imported one through the same cleanup. Both end up marked as
// removed, but only the phone one moves the figures of what is on the phone, from 1 resource and
// 40 bytes to 0, and only it is counted as removed.
TEST(StatusLedger, MarkingAVerifiedResourceRemovedMovesOnlyThePhoneFigures) {
    Records records;
    records.put(make("v", "upload-a", "verified", 40, 40));
    records.put(make("imported", "legacy-import", "verified", 30, 30));
    const NativeReceiverStatusLedger& ledger = records.ledger;
    const auto logical = *logical_resource_identity(*records.resources.find("v"), records.uploads);
    const auto content = *stored_resource_content_identity(*records.resources.find("v"), records.uploads);
    EXPECT_EQ(ledger.verified_on_device_resources, 1u);
    EXPECT_EQ(ledger.verified_on_device_bytes.value(), 40u);
    ASSERT_NE(ledger.verified_logical_resource_ids(logical), nullptr);

    records.cleanup({"v", "imported"});
    // A copy, since ledger is a reference and would change along with the second cleanup.
    const NativeReceiverStatusLedger after_first = ledger;
    EXPECT_EQ(ledger.verified_on_device_resources, 0u);
    EXPECT_EQ(ledger.verified_on_device_bytes.value(), 0u);
    EXPECT_EQ(ledger.removed_resource_count, 1u);
    EXPECT_TRUE(ledger.is_removed("v"));
    EXPECT_TRUE(ledger.is_removed("imported"));
    EXPECT_EQ(ledger.verified_logical_resource_ids(logical), nullptr);
    ASSERT_NE(ledger.verified_content_resource_ids(content), nullptr);
    EXPECT_EQ(*ledger.verified_content_resource_ids(content), (ResourceIdSet{"v"}));
    EXPECT_EQ(ledger.totals.verified_resource_count, 2u);
    EXPECT_EQ(ledger.upload_aggregate("legacy-import")->verified_resource_count, 1u);

    // Removing an id again must change nothing. The rebuild now sees "v" in two events and must
    // count it once as well.
    records.cleanup({"v"});
    EXPECT_TRUE(ledger == after_first);
    expect_same_ledger(ledger, records.rebuild());
}

// Content is device, type, digest and size; the asset plays no part. So r-2, r-10 and r-4 share
// one entry despite three different asset ids, and the ids are sorted as text, which puts "r-10"
// before "r-2".
TEST(StatusLedger, ContentIndexListsEveryCopyAscending) {
    Records records;
    NativeResource first = make("r-2", "upload-a", "verified", 40, 40);
    NativeResource second = make("r-10", "upload-a", "verified", 40, 40);
    second.sha256 = first.sha256;
    second.asset_id = "another-asset";
    records.put(first);
    records.put(second);
    NativeResource no_asset = make("r-4", "upload-a", "verified", 40, 40);
    no_asset.sha256 = first.sha256;
    // A blank asset id gives no logical identity, so this one is found by content only.
    no_asset.asset_id = " ";
    records.put(no_asset);
    records.put(make("r-3", "upload-b", "verified", 40, 40));  // another device
    const auto content = *stored_resource_content_identity(first, records.uploads);
    ASSERT_NE(records.ledger.verified_content_resource_ids(content), nullptr);
    EXPECT_EQ(*records.ledger.verified_content_resource_ids(content), (ResourceIdSet{"r-10", "r-2", "r-4"}));
    EXPECT_EQ(records.ledger.verified_logical_resources.size(), 3u);  // r-4 has no asset to match
    records.erase("r-4");

    // Leaving the verified status takes the id out of the set. When the last id goes, the whole
    // entry must go too, so that a lookup gives null and not an empty set; the one entry left at
    // the end is that of r-3.
    records.change("r-10", [](NativeResource& x) { x.status = "failed"; });
    EXPECT_EQ(*records.ledger.verified_content_resource_ids(content), (ResourceIdSet{"r-2"}));
    records.erase("r-2");
    EXPECT_EQ(records.ledger.verified_content_resource_ids(content), nullptr);
    EXPECT_TRUE(records.ledger.verified_content_resources.size() == 1);
}

TEST(TransferAggregate, CountsStatusesErrorsAndSpeeds) {
    struct Case {
        const char* status;
        std::optional<std::string> error;
        double speed;
        // Points at the one status counter that must rise; the test also checks that the four
        // counters add up to 1, so no other can have moved.
        std::uint64_t TransferAggregate::*counter;
        bool audit_failed;
        double speed_sum;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Speed counts only in transfer and only when it is finite and above 0. Audit failures are
    // recognized by the exact error text, as the capital F in "Final file is missing" shows.
    // "Verified" with a capital is an unknown status and counts as pending.
    const Case cases[] = {
        {"pending", std::nullopt, 5.0, &TransferAggregate::pending_resource_count, false, 0.0},
        {"uploading", std::nullopt, 5.0, &TransferAggregate::uploading_resource_count, false, 5.0},
        {"verifying", std::nullopt, 2.5, &TransferAggregate::uploading_resource_count, false, 2.5},
        {"committing", std::nullopt, -1.0, &TransferAggregate::uploading_resource_count, false, 0.0},
        {"uploading", std::nullopt, nan, &TransferAggregate::uploading_resource_count, false, 0.0},
        {"uploading", std::nullopt, inf, &TransferAggregate::uploading_resource_count, false, 0.0},
        {"verified", std::nullopt, 5.0, &TransferAggregate::verified_resource_count, false, 0.0},
        {"failed", "resource audit failed", 0.0, &TransferAggregate::failed_resource_count, true, 0.0},
        {"failed", "resource is outside the backup space", 0.0, &TransferAggregate::failed_resource_count, true, 0.0},
        {"failed", "backup space is unavailable", 0.0, &TransferAggregate::failed_resource_count, true, 0.0},
        {"failed", "final file is missing", 0.0, &TransferAggregate::failed_resource_count, true, 0.0},
        {"failed", "Final file is missing", 0.0, &TransferAggregate::failed_resource_count, false, 0.0},
        {"failed", std::nullopt, 0.0, &TransferAggregate::failed_resource_count, false, 0.0},
        {"Verified", std::nullopt, 5.0, &TransferAggregate::pending_resource_count, false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.error.value_or("-"));
        NativeResource resource = make("r", "u", c.status, 10, 4);
        resource.error = c.error;
        resource.bytes_per_second = c.speed;
        TransferAggregate aggregate;
        aggregate.add(resource);
        EXPECT_EQ(aggregate.*c.counter, 1u);
        EXPECT_EQ(aggregate.pending_resource_count + aggregate.uploading_resource_count +
                      aggregate.verified_resource_count + aggregate.failed_resource_count,
                  1u);
        EXPECT_EQ(aggregate.audit_failed_resource_count, c.audit_failed ? 1u : 0u);
        EXPECT_EQ(aggregate.bytes_per_second_sum, c.speed_sum);
        EXPECT_EQ(aggregate.verified_bytes.value(), aggregate.verified_resource_count * 10);
        // Removing must lead back to an untouched aggregate. That is also why a speed of NaN or
        // infinity must not get into the sum: subtracting it again gives NaN, which equals
        // nothing, itself included.
        aggregate.remove(resource);
        EXPECT_TRUE(aggregate == TransferAggregate{});
    }
}

// An aggregate does not know which records it holds and subtracts whatever it is given: 10 - 25
// must end at 0, not at -15. The idle upload stays in so that something is still in transfer,
// which shows the limit itself at work and not the reset once the last transfer ends.
TEST(TransferAggregate, SpeedSumNeverGoesBelowZero) {
    TransferAggregate aggregate;
    NativeResource slow = make("slow", "u", "uploading", 10, 1);
    slow.bytes_per_second = 10.0;
    NativeResource idle = make("idle", "u", "uploading", 10, 1);
    aggregate.add(slow);
    aggregate.add(idle);
    NativeResource faster = slow;
    faster.bytes_per_second = 25.0;
    aggregate.remove(faster);
    EXPECT_EQ(aggregate.bytes_per_second_sum, 0.0);
    EXPECT_EQ(aggregate.uploading_resource_count, 1u);
}

// In binary fractions 0.1 + 0.2 - 0.1 - 0.2 leaves about 2.8e-17, so stopping at 0 would not be
// enough. The sum has to be cleared when the last transfer leaves, or an idle receiver would show
// a speed.
TEST(TransferAggregate, SpeedResidueIsDroppedWhenNothingIsInTransfer) {
    TransferAggregate aggregate;
    NativeResource a = make("a", "u", "uploading", 10, 1);
    a.bytes_per_second = 0.1;
    NativeResource b = make("b", "u", "uploading", 10, 1);
    b.bytes_per_second = 0.2;
    aggregate.add(a);
    aggregate.add(b);
    aggregate.remove(a);
    aggregate.remove(b);
    EXPECT_EQ(aggregate.bytes_per_second_sum, 0.0);
}

TEST(StatusLedger, PathCountsUseNormalizedKeys) {
    EXPECT_EQ(normalized_path_key(std::string_view("a\\b/c\\d.jpg")), "a/b/c/d.jpg");
    // A byte that is not valid UTF-8 becomes the replacement character, three bytes long, so the
    // key is always valid text.
    EXPECT_EQ(normalized_path_key(std::string_view("x\xff\\y")), "x\xef\xbf\xbd/y");
    EXPECT_EQ(normalized_path_key(std::filesystem::path("/m\\n")), "/m/n");

    Records records;
    NativeResource one = make("one", "upload-a", "verified", 1, 1);
    one.final_path = "/backup\\2024\\x.jpg";
    one.storage_relative_path = "2024\\x.jpg";
    NativeResource two = make("two", "upload-a", "verified", 1, 1);
    two.final_path = "/backup/2024/x.jpg";
    // An empty path is no path: it is not counted, so the storage counts hold one key while the
    // final path counts hold 2 under one key.
    two.storage_relative_path = "";
    records.put(one);
    records.put(two);
    const NativeReceiverStatusLedger& ledger = records.ledger;
    EXPECT_EQ(ledger.final_path_counts.count_of("/backup/2024/x.jpg"), 2u);
    EXPECT_TRUE(ledger.counts_final_path("/backup\\2024/x.jpg"));
    EXPECT_TRUE(ledger.counts_storage_path("2024/x.jpg"));
    EXPECT_FALSE(ledger.counts_storage_path(""));
    EXPECT_EQ(ledger.storage_path_counts.size(), 1u);
    EXPECT_EQ(ledger.totals.stored_resource_count, 2u);

    // The shared final path falls from 2 to 1 and stays; the storage path had only this one
    // holder, so its key goes.
    records.erase("one");
    EXPECT_EQ(ledger.final_path_counts.count_of("/backup/2024/x.jpg"), 1u);
    EXPECT_FALSE(ledger.counts_storage_path("2024\\x.jpg"));
    records.erase("two");
    EXPECT_TRUE(ledger.final_path_counts.empty());

    // The bare helpers at their edges: taking away a key that is not there does nothing, and
    // neither an absent nor an empty path creates an entry.
    PathCountMap counts;
    decrement_path_count(counts, "missing");
    increment_path_count(counts, std::nullopt);
    increment_path_count(counts, "");
    EXPECT_TRUE(counts.empty());
}

// A resource of a large, untidy library: phone and other ids, every status, odd times, shared
// and backslashed paths, digests of every form, copies of one content far apart.
NativeResource untidy(int i) {
    // Hexadecimal fields padded to 8 and 12 digits give the form of ids that phones make; every
    // fifth gets a short one instead. The number in it keeps ids apart, which matters because a
    // repeated id would replace an earlier resource.
    std::string asset = i % 5 == 0 ? fmt::format("asset-{}", i / 2)
                                   : fmt::format("{:08X}-1234-4ABC-9DEF-{:012X}/L0/001", i / 2, i * 7919 / 2);
    if (i % 11 == 0) std::ranges::transform(asset, asset.begin(), [](char c) { return c >= 'A' && c <= 'F' ? c + 32 : c; });
    // "upload-gone" is on purpose absent from the uploads of the test, "upload-d" has an empty
    // device id, and "upload-c" belongs to the same phone as "upload-a".
    static const char* const uploads[] = {"upload-a", "upload-b", "legacy-import", "upload-gone", "upload-c",
                                          "upload-a", "upload-d"};
    // Depends on i % 4000 just as the digest does, so resources 4000 apart agree in size as well
    // and can be copies of one content.
    const auto size = 1000 + static_cast<std::uint64_t>(i % 4000 / 16);
    NativeResource r = make(asset + (i % 2 == 0 ? "-photo" : "-pairedVideo"), uploads[i % 7], "verified", size, size,
                            fmt::format("2024-{:02}-{:02}T10:{:02}:{:02}Z", 1 + i % 12, 1 + i % 28, i % 60, i / 60 % 60));
    r.asset_id = asset;
    r.sha256 = digest_for(fmt::format("{:08}", i % 4000));  // the same content every 4000
    if (i % 31 == 0) std::ranges::transform(r.sha256, r.sha256.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });
    if (i % 37 == 0) r.sha256 = "not a digest";
    if (i % 39 == 0) r.sha256 = " " + r.sha256 + "\n";
    // The received bytes were set from the old size and stay, so such a resource has received more
    // than its size unless a branch below changes that.
    if (i % 29 == 0) r.size = 0;
    if (i % 47 == 0) r.resource_type = " photo ";
    if (i % 53 == 0) r.resource_type = "";
    if (i % 41 == 0) r.updated_at = "2024-05-01T10:00:09.5Z";
    if (i % 43 == 0) r.updated_at = "";
    // The first match wins: 221 is 13 * 17 and becomes pending, not uploading.
    if (i % 13 == 0) {
        r.status = "pending";
        r.received_bytes = 0;
    } else if (i % 17 == 0) {
        r.status = i % 2 == 0 ? "uploading" : "committing";
        r.received_bytes = r.size / 2;
        // Fractions such as 1000 / 7 are not exact in binary, so the rebuilt speed sum has to come
        // to the very same double as the one added up resource by resource.
        r.bytes_per_second = 1000.0 / (1 + i % 7);
    } else if (i % 19 == 0) {
        r.status = "failed";
        r.error = i % 2 == 0 ? "final file is missing" : "network lost";
    } else if (i % 23 == 0) {
        r.status = "unheard-of";
    }
    if (i % 3 != 0) {
        // Names repeat after 18000, the least common multiple of 9, 12 and 2000: resources 1 and
        // 18001 both get "2016/02/IMG_0001.HEIC", so paths are shared by resources far apart.
        const std::string name = fmt::format("{}/{:02}/IMG_{:04}.HEIC", 2015 + i % 9, 1 + i % 12, i % 2000);
        r.final_path = (i % 8 == 0 ? "/backup\\" : "/backup/") + name;
        r.storage_relative_path = i % 10 == 0 ? std::string("x\\") + name : name;
    }
    return r;
}

// A large library is indexed in parts side by side; the ledger must be the one indexing the
// resources one after the other gives, and its identity indexes those of the identities.
TEST(StatusLedger, LargeLibraryRebuildMatchesIndexingOneResourceAfterAnother) {
    Records records;
    records.uploads.emplace("upload-c", upload("upload-c", "phone-1", "2024-06-01T09:00:00Z"));
    records.uploads.emplace("upload-d", upload("upload-d", "", "2024-06-01T09:00:00Z"));
    for (int i = 0; i < 24'000; ++i) records.resources.insert_or_assign(untidy(i));
    // Uploads whose latest times are one and the same.
    for (const char* upload_id : {"upload-a", "upload-b", "legacy-import", "upload-gone", "upload-c", "upload-d"}) {
        records.resources.insert_or_assign(make(std::string("latest-") + upload_id, upload_id, "verified", 1, 1,
                                                "2030-01-01T00:00:00Z"));
    }
    std::vector<std::string> removed = {"never-seen"};
    records.resources.for_each([&](std::string_view id, const NativeResource&) {
        // The list grows with each resource until it has 3000 entries, every ninth or so a real id
        // and the others ids no resource has. Ids starting with "asset-1" are all taken, which
        // makes 4 + 40 + 400 + 800 = 1244 real ones.
        if (removed.size() % 9 == 0 || id.starts_with("asset-1")) removed.emplace_back(id);
        else if (removed.size() < 3000) removed.emplace_back(std::string(id) + "-gone");
    });
    records.cleanup_events.push_back(NativeCleanupEvent{.cleanup_event_id = "cleanup-1", .resource_ids = removed});

    // Built by hand in the order indexing needs: the removed ids first, because nothing marks them
    // afterwards, then the uploads with one refresh of the latest, then the resources.
    NativeReceiverStatusLedger one_by_one;
    for (const auto& event : records.cleanup_events) {
        one_by_one.removed_resource_ids.insert(event.resource_ids.begin(), event.resource_ids.end());
    }
    for (const auto& [key, held] : records.uploads) one_by_one.add_upload(held);
    one_by_one.refresh_latest_upload();
    records.resources.for_each([&](std::string_view, const NativeResource& r) { one_by_one.index(r, records.uploads); });
    const NativeReceiverStatusLedger rebuilt = records.rebuild();
    expect_same_ledger(one_by_one, rebuilt);

    // The identities as their own functions make them, each set by its ids.
    std::map<std::string, std::set<std::string>> logical;
    // Keyed by readable text and without the removed check used for the logical map, since removed
    // resources keep their content entry.
    std::map<std::string, std::set<std::string>> content;
    records.resources.for_each([&](std::string_view id, const NativeResource& r) {
        if (r.status != "verified") return;
        if (const auto identity = logical_resource_identity(r, records.uploads);
            identity && !rebuilt.is_removed(id)) {
            logical[fmt::format("{}|{}|{}|{}|{}", identity->device_id, identity->asset_id, identity->resource_type,
                                identity->sha256, identity->size)]
                .emplace(id);
            const ResourceIdSet* ids = rebuilt.verified_logical_resource_ids(*identity);
            // The assertion leaves only this call of the lambda; the loop goes on with the next
            // resource.
            ASSERT_NE(ids, nullptr) << id;
            EXPECT_TRUE(ids->contains(id)) << id;
        }
        if (const auto identity = stored_resource_content_identity(r, records.uploads)) {
            content[fmt::format("{}|{}|{}|{}", identity->device_id, identity->resource_type, identity->sha256,
                                identity->size)]
                .emplace(id);
            const ResourceIdSet* ids = rebuilt.verified_content_resource_ids(*identity);
            ASSERT_NE(ids, nullptr) << id;
            EXPECT_TRUE(ids->contains(id)) << id;
        }
    });
    EXPECT_EQ(rebuilt.verified_logical_resources.size(), logical.size());
    EXPECT_EQ(rebuilt.verified_content_resources.size(), content.size());
    // Every expected id was found in its set above, so equal totals rule out extra ids in the
    // logical index.
    std::size_t logical_ids = 0;
    for (const auto& [key, ids] : rebuilt.verified_logical_resources) logical_ids += ids.size();
    std::size_t expected_logical_ids = 0;
    for (const auto& [key, ids] : logical) expected_logical_ids += ids.size();
    EXPECT_EQ(logical_ids, expected_logical_ids);
    // Makes sure the data really has copies to merge: resources 5, 8005 and 12005 share digest and
    // size, and their uploads, upload-a, upload-c and upload-a, are all from phone-1.
    EXPECT_TRUE(std::ranges::any_of(content, [](const auto& entry) { return entry.second.size() > 2; }));
    // One for each of the six upload ids, including the one without an upload record.
    EXPECT_EQ(rebuilt.upload_latest_times.at("2030-01-01T00:00:00Z"), 6u);
    EXPECT_GT(rebuilt.removed_row_count, 1000u);
    EXPECT_GT(rebuilt.recent_candidates.size(), 1000u);
}

// An upload without resources is not finished, although it has nothing left to send. After that a
// single resource in transfer holds it open, and a failure closes it just as a verification does.
TEST(StatusLedger, UploadIsFinishedWhenEveryResourceIsVerifiedOrFailed) {
    Records records;
    EXPECT_FALSE(records.ledger.upload_transfers_finished("upload-a"));
    records.put(make("a", "upload-a", "verified", 1, 1));
    records.put(make("b", "upload-a", "uploading", 2, 1));
    EXPECT_FALSE(records.ledger.upload_transfers_finished("upload-a"));
    records.change("b", [](NativeResource& x) { x.status = "failed"; });
    EXPECT_TRUE(records.ledger.upload_transfers_finished("upload-a"));
}

}  // namespace
// Packed keys stand in for the identities in the indexes, so two identities with one key would be
// taken for the same resource. "phone-1a" with "sset" joins to the same bytes as "phone-1" with
// "asset", so the key must also record where each text ends.
TEST(StatusLedger, PackedIdentitiesDifferWheneverTheIdentitiesDo) {
    const std::string hex(64, 'a');
    const LogicalResourceIdentity base{"phone-1", "asset", "photo", hex, 40};
    const std::vector<LogicalResourceIdentity> others = {
        {"phone-1a", "sset", "photo", hex, 40},   // bytes moved from one text to the next
        {"phone-1", "asse", "tphoto", hex, 40},
        {"phone-1", "asset", "photo", std::string(63, 'a') + "b", 40},
        {"phone-1", "asset", "photo", std::string(64, 'A'), 40},  // not an identity's digest, still apart
        {"phone-1", "asset", "photo", std::string(32, '\xaa'), 40},  // the bytes the digest packs to
        {"phone-1", "asset", "photo", hex, 41},
        {"phone-1", "asset", "photo", hex, 40ull << 32},
        {"phone-1", std::string(200, 'x'), "photo", hex, 40},  // a length past one byte
    };
    // Digests of another form than an identity's own give no key at all, so they match nothing.
    const auto packed = logical_identity_key(base);
    // Has to hold before the comparisons: without a key here, another identity without a key would
    // compare equal to it.
    ASSERT_TRUE(packed);
    EXPECT_TRUE(packed == logical_identity_key(LogicalResourceIdentity(base)));
    for (const auto& other : others) {
        SCOPED_TRACE(other.device_id + " " + other.asset_id.substr(0, 8) + " " + other.resource_type + " " +
                     std::to_string(other.size));
        EXPECT_FALSE(logical_identity_key(other) == packed);
    }
    const auto content = content_identity_key("phone-1", "photo", hex, 40);
    ASSERT_TRUE(content);
    EXPECT_FALSE(content == content_identity_key("phone-1", "photo", hex, 39));
    // Joined, both give "phone-1photo"; only the boundary between device and type tells them
    // apart.
    EXPECT_FALSE(content == content_identity_key("phone-", "1photo", hex, 40));
    // Built by count, as a literal "\0" would give an empty string. With a zero byte as separator,
    // "p" + NUL and "photo" would pack just like "p" and NUL + "photo", so a separator alone could
    // not keep these two apart.
    const std::string nul(1, '\0');
    EXPECT_FALSE(content_identity_key("p" + nul, "photo", hex, 40) == content_identity_key("p", nul + "photo", hex, 40));
}

}  // namespace kestrova::native_receiver
