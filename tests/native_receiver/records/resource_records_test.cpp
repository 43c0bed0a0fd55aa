/*
 * Checks the table of resource records, which may hold a record in a packed form or an open one,
 * and must give back the same values from either. The first test stores a verified record altered
 * in one respect at a time and compares what lookups, walks and a copy return. The others move
 * records between forms, erase and change thousands of them, and compare the narrower walks with
 * the full walk. The helper verified() supplies the base record, whose fields agree with each
 * other, so that a case can break one such agreement; expect_same compares two records down to the
 * bits of their doubles.
 */
#include "native_receiver/records/resource_records.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova::native_receiver {
namespace {

using namespace std::string_literals;

// A verified photo as a phone leaves it behind, with every field set.
NativeResource verified(std::string id) {
    NativeResource r;
    r.asset_id = "1F2E3D4C-0001-4000-8000-00000000A000/L0/001";
    // With an empty id the resource id starts with the asset id, giving ".../L0/001-photo"; a
    // given id such as "done" has no such link to the asset.
    r.resource_id = id.empty() ? r.asset_id + "-photo" : std::move(id);
    r.upload_id = "upload-000000005eed0000";
    r.resource_type = "photo";
    r.filename = "IMG_0001.HEIC";
    r.media_type = "image/heic";
    r.size = 1'800'000;
    r.sha256 = std::string(32, 'a') + std::string(32, '7');
    r.captured_at = "2019-07-14T08:30:05Z";
    r.location_latitude = 47.376;
    r.location_longitude = 8.541;
    r.album_titles = {"Holidays", "Family"};
    r.favorite = true;
    r.captured_year = "2019";
    r.captured_month = "07";
    r.received_bytes = r.size;
    r.status = "verified";
    // The staging path ends in the record's own upload id and resource id, so the ids must be set
    // before this line.
    r.temp_path = "/media/backup/.kestrova/tmp/" + r.upload_id + "/" + r.resource_id;
    r.storage_relative_path = "2019/07/IMG_0001.HEIC";
    // The final path is the backup folder followed by storage_relative_path. Later cases break
    // this link.
    r.final_path = "/media/backup/2019/07/IMG_0001.HEIC";
    r.storage_date_source = "captured_at";
    r.started_at = "2025-01-02T03:04:05Z";
    r.last_saved_received_bytes = r.size;
    // This is the same instant as started_at, 2025-01-02T03:04:05Z, counted in seconds since 1970.
    r.last_saved_at_unix = 1'735'787'045;
    r.speed_sample_received_bytes = r.size;
    r.speed_sample_at_unix_ms = r.last_saved_at_unix * 1000;
    r.bytes_per_second = 41'943'040.5;
    r.updated_at = *r.started_at;
    return r;
}

// Field by field, doubles by their bits: a NaN must come back as the same NaN.
void expect_same(const NativeResource& got, const NativeResource& want) {
    // Plain == will not do for doubles: NaN differs from itself, and -0.0 equals 0.0. Comparing
    // the 64 bits settles both, and an absent value stays distinct from any present one.
    const auto bits = [](std::optional<double> value) {
        return value ? std::optional(std::bit_cast<std::uint64_t>(*value)) : std::nullopt;
    };
    EXPECT_EQ(bits(got.location_latitude), bits(want.location_latitude));
    EXPECT_EQ(bits(got.location_longitude), bits(want.location_longitude));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.bytes_per_second), std::bit_cast<std::uint64_t>(want.bytes_per_second));
    // Works on copies whose doubles are set to the same values, as a NaN would otherwise make
    // equal records compare unequal. The doubles were already checked above.
    NativeResource a = got;
    NativeResource b = want;
    a.location_latitude = b.location_latitude = std::nullopt;
    a.location_longitude = b.location_longitude = std::nullopt;
    a.bytes_per_second = b.bytes_per_second = 0;
    EXPECT_EQ(a, b);
    EXPECT_EQ(write_json(a), write_json(b));
}

TEST(NativeResourceRecords, VerifiedRecordsReadBackExactlyAsTheyWereStored) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::function<void(NativeResource&)> change;
        const char* key = nullptr;  // the resource id when none
    } cases[] = {
        {"the usual record", [](NativeResource&) {}},
        {"upper-case digest", [](NativeResource& r) { r.sha256 = std::string(64, 'A'); }},
        {"digest of another length", [](NativeResource& r) { r.sha256 = std::string(63, 'a'); }},
        {"empty texts", [](NativeResource& r) {
             // These optionals are present but empty, which must not come back as absent; the next
             // case holds the reverse. The resource id is empty too, so the row's key is the empty
             // string.
             r.resource_id = r.asset_id = r.upload_id = r.resource_type = r.filename = r.media_type = "";
             r.sha256 = r.temp_path = r.updated_at = "";
             r.captured_at = r.captured_year = r.captured_month = r.final_path = r.storage_relative_path = "";
             r.storage_date_source = r.error = r.started_at = "";
         }},
        {"absent optionals", [](NativeResource& r) {
             r.captured_at = r.captured_year = r.captured_month = r.final_path = std::nullopt;
             r.storage_relative_path = r.storage_date_source = r.error = r.started_at = std::nullopt;
             r.location_latitude = r.location_longitude = std::nullopt;
             r.album_titles.clear();
         }},
        {"an id that is not the key and an asset that does not start it",
         [](NativeResource& r) {
             // The row's key and the record's own resource_id differ here, so neither may be
             // rebuilt from the other.
             r.resource_id = "other-id";
             r.asset_id = "asset that is no prefix";
         },
         "the key of the row"},
        {"non-ASCII and NUL bytes", [](NativeResource& r) {
             r.filename = "Ferien am Zürichsee – 日本.heic";
             // The s suffix keeps the full length: "a\0b"s has three bytes, whereas a plain
             // literal would end at the NUL and leave "a".
             r.album_titles = {"Überall", ""s, "a\0b"s};
             r.error = "bad \xff byte"s;
             r.media_type = "image/x\0y"s;
         }},
        {"paths outside the backup folder and without folders", [](NativeResource& r) {
             r.temp_path = "relative-name";
             r.final_path = "/elsewhere/entirely/IMG_0001.HEIC";
             r.storage_relative_path = "IMG_0001.HEIC";
         }},
        {"paths that only end like the fields", [](NativeResource& r) {
             // The x is joined to the upload id, so the text ends like the usual staging path but
             // the folder's name is another one.
             r.temp_path = "/tmp/x" + r.upload_id + "/" + r.resource_id;
             r.final_path = *r.storage_relative_path;  // the relative path alone
             // This must follow the copy above: final_path keeps the old text ending in .HEIC, so
             // it no longer ends in the relative path.
             r.storage_relative_path = "2019/07/IMG_0001.HEIC (1)";
         }},
        {"folders with trailing slashes", [](NativeResource& r) {
             // Neither path has a name after its last slash, and that slash must survive.
             r.temp_path = "/media/backup/.kestrova/tmp/";
             r.final_path = "/";
         }},
        {"times of other forms", [](NativeResource& r) {
             // February 2024 has 29 days, so turning this text into a count of seconds and back
             // would give 1 March. The text itself has to be kept.
             r.captured_at = "2024-02-30T00:00:00Z";
             r.started_at = "2024-05-01T10:00:00.500Z";
             // As an instant this equals 08:00:00Z, but the offset must come back as written.
             r.updated_at = "2024-05-01T10:00:00+02:00";
         }},
        {"times at the ends of the range", [](NativeResource& r) {
             r.captured_at = "0000-01-01T00:00:00Z";
             // One second before 1970, so its count of seconds is negative.
             r.started_at = "1969-12-31T23:59:59Z";
             r.updated_at = "9999-12-31T23:59:59Z";
         }},
        {"counts unlike the size", [](NativeResource& r) {
             r.size = std::numeric_limits<std::uint64_t>::max();
             r.received_bytes = 0;
             r.last_saved_received_bytes = 17;
             r.speed_sample_received_bytes = 1ull << 63;
             // Times 1000 this exceeds 64 bits, so the milliseconds field cannot be derived from
             // the seconds; it is set to an unrelated 5.
             r.last_saved_at_unix = std::numeric_limits<std::uint64_t>::max() / 999;
             r.speed_sample_at_unix_ms = 5;
         }},
        {"speeds and places as they are kept", [nan, inf](NativeResource& r) {
             r.bytes_per_second = nan;
             r.location_latitude = -inf;
             // Equal to 0.0 under ==, so just the bit comparison in expect_same notices a lost
             // sign.
             r.location_longitude = -0.0;
         }},
        {"a negative zero speed", [](NativeResource& r) { r.bytes_per_second = -0.0; }},
        {"an infinite speed", [inf](NativeResource& r) { r.bytes_per_second = inf; }},
        {"zero speed and flags off", [](NativeResource& r) {
             r.bytes_per_second = 0.0;
             r.favorite = false;
             r.hidden = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeResource want = verified("");
        c.change(want);
        // Taken after the change, as a case may alter resource_id.
        const std::string key = c.key != nullptr ? c.key : want.resource_id;
        NativeResourceRecords records;
        records.insert_or_assign(key, want);
        records.insert_or_assign(verified("neighbour"));  // shares the pooled texts
        const auto got = records.find(key);
        ASSERT_TRUE(got);
        expect_same(*got, want);
        int visited = 0;
        records.for_each([&](std::string_view id, const NativeResource& resource) {
            if (id == key) expect_same(resource, want);
            ++visited;
        });
        EXPECT_EQ(visited, 2);
        // A walk that looks at the state and staging path alone sees them as they are.
        records.update_each_where(
            [&](std::string_view status, std::string_view temp_path) {
                // The filter is given no key, so the neighbour is told apart by its staging path.
                if (temp_path != verified("neighbour").temp_path) {
                    EXPECT_EQ(status, want.status);
                    EXPECT_EQ(temp_path, want.temp_path);
                }
                // Both functions answer false for each record, so this walk is a pure look and the
                // copy below is made from unchanged records.
                return false;
            },
            [](std::string_view, NativeResource&) { return false; });
        const NativeResourceRecords copy = records;
        expect_same(*copy.find(key), want);
    }
}

TEST(NativeResourceRecords, RecordsKeepTheirValuesWhileTheyMoveBetweenForms) {
    NativeResourceRecords records;
    NativeResource moving = verified("moving");
    moving.status = "uploading";
    records.insert_or_assign(moving);
    records.insert_or_assign(verified("done"));
    // insert refuses a key that is already present, where insert_or_assign replaces the record;
    // the size stays at two.
    EXPECT_FALSE(records.insert(verified("done")));
    EXPECT_EQ(records.size(), 2u);

    // A verified record changed in place, then another one finished through a lent pointer.
    ASSERT_TRUE(records.update("done", [](NativeResource& r) { r.status = "failed"; }));
    EXPECT_EQ(records.find("done")->status, "failed");
    NativeResource* lent = records.find_mutable("moving");
    ASSERT_NE(lent, nullptr);
    // The table is not told of writes through the lent pointer, yet the next find must see them.
    // The pointer is not used after the following update, which moves the record into its packed
    // form.
    lent->status = "verified";
    lent->received_bytes = lent->size;
    EXPECT_EQ(records.find("moving")->status, "verified");
    ASSERT_TRUE(records.update("done", [](NativeResource& r) { r.status = "verified"; }));  // packs "moving" too
    NativeResource finished = verified("moving");
    expect_same(*records.find("moving"), finished);
    expect_same(*records.find("done"), verified("done"));

    // The same records held in other forms are the same records.
    NativeResourceRecords other;
    // The insertion order is the reverse of the first table's, so equality cannot depend on it.
    other.insert_or_assign(verified("done"));
    other.insert_or_assign(finished);
    EXPECT_EQ(records, other);
    // A change made through the pointer alone, with no call that reports it, must count in the
    // comparison.
    other.find_mutable("done")->filename = "changed.heic";
    EXPECT_FALSE(records == other);
    EXPECT_EQ(records.find("done")->filename, "IMG_0001.HEIC");

    // extract hands back the removed record, and after it each call for that key reports absence:
    // false, or a null pointer.
    const auto taken = records.extract("done");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->resource_id, "done");
    EXPECT_FALSE(records.contains("done"));
    EXPECT_FALSE(records.erase("done"));
    EXPECT_FALSE(records.find_mutable("done"));
    EXPECT_FALSE(records.update("done", [](NativeResource&) {}));
}

TEST(NativeResourceRecords, ManyRecordsStayFoundAcrossErasesAndChangesOfEach) {
    NativeResourceRecords records;
    const auto id = [](int i) { return fmt::format("r-{}", i); };
    for (int i = 0; i < 3000; ++i) {
        NativeResource r = verified(id(i));
        // The size repeats the number in the id, so the walk below can pick records by arithmetic
        // without parsing keys.
        r.size = static_cast<std::uint64_t>(i);
        if (i % 10 == 0) r.status = "pending";
        records.insert_or_assign(std::move(r));
    }
    for (int i = 0; i < 3000; i += 3) EXPECT_TRUE(records.erase(id(i)));
    // Every fifth left turns failed, every seventh gets a new name, the pending ones finish.
    records.update_each([](std::string_view, NativeResource& r) {
        bool changed = false;
        if (r.size % 5 == 0) r.status = "failed", changed = true;
        if (r.size % 7 == 0) r.filename = "renamed", changed = true;
        if (r.status == "pending") r.status = "verified", changed = true;
        return changed;
    });
    // Erasing the multiples of 3 took 1000 of the 3000 records.
    EXPECT_EQ(records.size(), 2000u);
    for (int i = 0; i < 3000; ++i) {
        SCOPED_TRACE(i);
        const auto found = records.find(id(i));
        ASSERT_EQ(found.has_value(), i % 3 != 0);
        if (!found) continue;
        EXPECT_EQ(found->size, static_cast<std::uint64_t>(i));
        // r-10 was stored as pending but ends as failed, because the walk handles multiples of 5
        // before it looks for pending ones. r-35 is both failed and renamed.
        EXPECT_EQ(found->status, i % 5 == 0 ? "failed" : "verified");
        EXPECT_EQ(found->filename, i % 7 == 0 ? "renamed" : "IMG_0001.HEIC");
    }
    // The narrower walks see the same records: one upload's in either form, the unverified.
    NativeResource elsewhere = verified("elsewhere");
    elsewhere.upload_id = "upload-2";
    records.insert_or_assign(elsewhere);
    NativeResource waiting = elsewhere;
    // Copied from elsewhere, so both share upload-2, but one is verified and the other pending:
    // the upload walk has to find either kind.
    waiting.resource_id = "waiting";
    waiting.status = "pending";
    records.insert_or_assign(waiting);
    std::set<std::string> of_upload;
    records.for_each_of_upload("upload-2", [&](std::string_view key, const NativeResource&) { of_upload.emplace(key); });
    EXPECT_EQ(of_upload, (std::set<std::string>{"elsewhere", "waiting"}));
    std::size_t unverified = 0;
    records.for_each_unverified([&](std::string_view, const NativeResource& r) {
        EXPECT_NE(r.status, "verified");
        ++unverified;
    });
    // Of the 600 multiples of 5 below 3000, 200 are also multiples of 3 and were erased, which
    // leaves 400.
    EXPECT_EQ(unverified, 1u + 400u);  // "waiting" and the failed ones (kept sizes that 5 divides)

    std::size_t visited = 0;
    records.for_each([&](std::string_view key, const NativeResource& r) {
        EXPECT_EQ(key, r.resource_id);
        // The tenth call returns false and ends the walk, so the count stops at exactly 10.
        // Visitors that return nothing, as elsewhere in these tests, see the whole table.
        return ++visited < 10;  // a visitor that stops the walk
    });
    EXPECT_EQ(visited, 10u);
}

// A large table is asked which records to look at in shares side by side: the walk changes the
// same records as one that looks at each.
TEST(NativeResourceRecords, FilteredWalkOverALargeTableChangesWhatAFullWalkChanges) {
    NativeResourceRecords records;
    for (int i = 0; i < 12'000; ++i) {
        NativeResource r = verified(fmt::format("r-{}", i));
        r.size = static_cast<std::uint64_t>(i);
        if (i % 5 == 0) r.temp_path = fmt::format("/legacy/tmp/{}", i);
        records.insert_or_assign(std::move(r));
    }
    // Copied before either walk, so both tables start out equal and differ afterwards just by what
    // the walks did.
    NativeResourceRecords looked_at_each = records;
    // Half of those found turn failed and leave the packed form, the rest are renamed.
    const auto change = [](std::string_view, NativeResource& r) {
        // The same condition as the filter's, repeated because update_each passes in each record
        // unfiltered.
        if (!r.temp_path.starts_with("/legacy/")) return false;
        if (r.size % 2 == 0) r.status = "failed";
        r.filename = "moved";
        return true;
    };
    // The filter may run on several threads at once, so a plain int would be a data race.
    std::atomic<int> asked = 0;
    records.update_each_where(
        [&](std::string_view, std::string_view temp_path) {
            ++asked;
            return temp_path.starts_with("/legacy/");
        },
        change);
    looked_at_each.update_each(change);
    // One question per record: none is skipped or asked twice where the shares meet.
    EXPECT_EQ(asked.load(), 12'000);
    EXPECT_TRUE(records == looked_at_each);
    EXPECT_EQ(records.find("r-10")->status, "failed");
    EXPECT_EQ(records.find("r-5")->filename, "moved");
    EXPECT_EQ(records.find("r-6")->filename, "IMG_0001.HEIC");
    std::size_t unverified = 0;
    records.for_each_unverified([&](std::string_view, const NativeResource&) { ++unverified; });
    // Every fifth of the 12,000 records has a legacy path, 2400 in all, and the even-numbered
    // half, the multiples of 10, turned failed.
    EXPECT_EQ(unverified, 1200u);
}

// Walks run side by side take shares of the records or the records of some uploads; either
// visits each record once and in the order of the whole walk.
TEST(NativeResourceRecords, ShareAndUploadWalksVisitInTheOrderOfTheWholeWalk) {
    NativeResourceRecords records;
    for (int i = 0; i < 2000; ++i) {
        NativeResource r = verified(fmt::format("r-{}", i));
        r.upload_id = fmt::format("upload-{}", i % 7);
        // Mixes unverified records in among the verified ones, so the order has to hold across
        // both forms.
        if (i % 9 == 0) r.status = "uploading";
        records.insert_or_assign(std::move(r));
    }
    std::vector<std::string> whole;
    records.for_each([&](std::string_view id, const NativeResource&) { whole.emplace_back(id); });
    ASSERT_EQ(whole.size(), 2000u);
    // 2000 does not divide by 3, so this also covers shares of unequal size.
    for (const std::size_t shares : {1u, 3u, 8u}) {
        SCOPED_TRACE(shares);
        std::vector<std::string> joined;
        for (std::size_t s = 0; s < shares; ++s) {
            records.for_each_in_share(s, shares, [&](std::string_view id, const NativeResource&) { joined.emplace_back(id); });
        }
        // Joined in share order, the pieces must equal the full walk, which rules out gaps,
        // repeats and a different order at once.
        EXPECT_EQ(joined, whole);
    }
    std::vector<std::string> of_uploads;
    const auto wanted = [](std::string_view upload_id) { return upload_id == "upload-2" || upload_id == "upload-5"; };
    records.for_each_of_uploads(wanted, [&](std::string_view id, const NativeResource& r) {
        EXPECT_TRUE(r.upload_id == "upload-2" || r.upload_id == "upload-5");
        of_uploads.emplace_back(id);
    });
    std::vector<std::string> expected;
    records.for_each([&](std::string_view id, const NativeResource& r) {
        if (r.upload_id == "upload-2" || r.upload_id == "upload-5") expected.emplace_back(id);
    });
    // Comparing vectors checks the order as well as the members: 286 records of upload-2 and 285
    // of upload-5, interleaved as in the full walk.
    EXPECT_EQ(of_uploads, expected);
}

}  // namespace
}  // namespace kestrova::native_receiver
