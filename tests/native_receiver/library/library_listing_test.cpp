// The library listing through the route table: parameters, the three orders with keyset
// paging, filters, and the failures.

#include <algorithm>
#include <limits>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "native_receiver/library/library_browse_fixtures.hpp"
#include "native_receiver/library/library_cursor.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/resource_marks.hpp"
#include "native_receiver/store/store_fixtures.hpp"

namespace kestrova::native_receiver::testing::browse {
namespace {

// Checks the library listing from the outside: rows are put into a real store, a GET goes through
// the route table, and the JSON answer is compared with hand-written orders or with SQL run
// straight on the same store. Small data sets pin the parameters, tie-breaks, cursors and error
// texts; large generated ones compare cursor pages and offset pages with the whole order. Several
// tests then edit the store with raw SQL and compare again, so anything the listing keeps beside
// the rows has to follow such edits. Rows must be added before the first request that expects
// them, and the token decides whether a request counts as phone or desktop.
const std::string RESOURCES = "/api/v1/library/resources";

// Adds a shared set of seven rows and a cursor walker to the browse fixture. Tests that need other
// rows build them with stored() and add(), whose optional second list names the rows marked as
// removed from the device.
class LibraryListing : public BrowseTest {
protected:
    // Ties on purpose: equal capture times, equal update times and equal sizes, so that every
    // tie-break of every order is exercised.
    void add_ordered() {
        // By date, d leads with its June capture. The four May captures follow: c has the later
        // update, while a, b and f tie on everything but the id. Then come e and g. By size, e
        // (500) is first, then c, a, d (all 300, newest update first), then g, b, f (all 100).
        // Changing one date or size here shifts the expected lists in many tests.
        add({stored("a", "2024-05-01T00:00:00Z", "2025-01-05T00:00:00Z", 300),
             stored("b", "2024-05-01T00:00:00Z", "2025-01-05T00:00:00Z", 100),
             stored("c", "2024-05-01T00:00:00Z", "2025-01-07T00:00:00Z", 300),
             stored("d", "2024-06-01T00:00:00Z", "2025-01-01T00:00:00Z", 300),
             stored("e", "2023-01-01T00:00:00Z", "2025-01-07T00:00:00Z", 500),
             stored("f", "2024-05-01T00:00:00Z", "2025-01-05T00:00:00Z", 100),
             stored("g", "2022-01-01T00:00:00Z", "2025-01-09T00:00:00Z", 100)});
    }

    // Every page of a listing, following next_cursor; the last request must come back empty.
    std::vector<std::string> walk(const std::string& query, std::size_t* pages = nullptr) {
        // Pages are two rows long, so seven rows take four pages (2, 2, 2, 1) and a fifth, empty
        // one. The query is appended after limit=2 and therefore has to be empty or start with an
        // ampersand.
        std::vector<std::string> seen;
        std::string cursor;
        // The bound turns a cursor that never advances into a test failure instead of an endless
        // loop. It leaves room for 19 pages with rows, 38 rows in all, plus the empty page that
        // ends the walk; a larger data set needs its own loop.
        for (std::size_t page = 0; page < 20; ++page) {
            std::string target = fmt::format("{}?limit=2{}", RESOURCES, query);
            // The cursor goes in unescaped, because the base64url alphabet has no character with a
            // meaning in a query string.
            if (!cursor.empty()) target += "&cursor=" + cursor;
            const Reply reply = get(target);
            // EXPECT is used because a googletest ASSERT can only return from a void function, and
            // this one returns the rows.
            EXPECT_EQ(reply.status, 200) << reply.text;
            const auto found = ids(reply);
            if (found.empty()) {
                EXPECT_TRUE(reply.body["next_cursor"].is_null());
                // The count includes the empty page that ended the walk.
                if (pages) *pages = page + 1;
                return seen;
            }
            // Even a short last page carries a cursor, so a client learns that it has reached the
            // end from an empty page and not from a page with fewer rows than the limit.
            EXPECT_TRUE(reply.body["next_cursor"].is_string());
            cursor = reply.body["next_cursor"].get<std::string>();
            seen.insert(seen.end(), found.begin(), found.end());
        }
        ADD_FAILURE() << "paging did not end";
        return seen;
    }
};

TEST_F(LibraryListing, LimitAndOffsetParameters) {
    add_ordered();
    // Text that is not a usable number gives the default of 50, and so do a negative value and one
    // too large for 64 bits; the huge value is not clamped to 200. Numbers that do parse are
    // clamped to 1 to 200, so 0 becomes 1 and 1000 becomes 200. The escaped plus sign gives "+7",
    // which is accepted as 7.
    const std::vector<std::pair<std::string, std::uint64_t>> limits = {
        {"", 50}, {"limit=", 50}, {"limit=abc", 50}, {"limit=-5", 50}, {"limit=0", 1},
        {"limit=%2B7", 7}, {"limit=1000", 200}, {"limit=200", 200}, {"limit=99999999999999999999", 50}};
    for (const auto& [query, expected] : limits) {
        const Reply reply = get(RESOURCES + "?" + query);
        ASSERT_EQ(reply.status, 200) << query << reply.text;
        EXPECT_EQ(reply.body["limit"], expected) << query;
        // The library holds seven rows, so limit=0 returns one row, limit=7 returns all of them,
        // and larger limits still return seven.
        EXPECT_EQ(reply.body["resources"].size(), std::min<std::uint64_t>(expected, 7)) << query;
        EXPECT_EQ(reply.body["offset"], 0) << query;
        EXPECT_EQ(reply.body["total"], 7) << query;
    }
    // An offset that does not parse falls back to 0, just as a bad limit falls back to its
    // default.
    EXPECT_EQ(get(RESOURCES + "?offset=abc").body["offset"], 0);

    // The date order is d, c, a, b, f, e, g. Skipping five leaves e and g, fewer than the limit of
    // 10.
    const Reply skipped = get(RESOURCES + "?offset=5&limit=10");
    EXPECT_EQ(ids(skipped), (std::vector<std::string>{"e", "g"}));
    EXPECT_EQ(skipped.body["offset"], 5);
    // This is the largest 64-bit value. With the default limit of 50, a plain offset + limit would
    // wrap round to 49, so the page has to come out empty without relying on that sum.
    EXPECT_EQ(ids(get(RESOURCES + "?offset=18446744073709551615")), std::vector<std::string>{});
}

TEST_F(LibraryListing, AnswerHasFiveMembersAndItemsInSortOrder) {
    add_ordered();
    const Reply reply = get(RESOURCES);
    ASSERT_EQ(reply.status, 200) << reply.text;
    // The JSON object hands out its members in key order, so this checks which members exist, not
    // the order in which the answer text lists them. The text itself is compared in the next test.
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"limit", "next_cursor", "offset", "resources", "total"}));
    // Newest capture first; then the later update; then the id ascending.
    EXPECT_EQ(ids(reply), (std::vector<std::string>{"d", "c", "a", "b", "f", "e", "g"}));
    EXPECT_EQ(reply.body["resources"][0]["upload_created_at"], "2025-03-01T10:00:00Z");
}

// The answer is written as text straight from the rows; it must be the pretty dump of the
// answer object, byte for byte, on every kind of page.
TEST_F(LibraryListing, AnswerTextIsThePrettyDumpOfTheAnswerObject) {
    add_ordered();
    add_import_upload();
    // The id needs every kind of JSON escape: a quote, a backslash, a newline and a control
    // character with no short form. Its dates and size equal those of a, so by date it sorts among
    // the ties, after f.
    NativeResource odd = stored("odd\"\\\n\x01", "2024-05-01T00:00:00Z", "2025-01-05T00:00:00Z", 300);
    // A valid two-byte letter is followed by a byte that cannot occur in UTF-8 and by a three-byte
    // character cut short. The writer has to replace the bad bytes exactly as the JSON library
    // does.
    odd.filename = "Z\xc3\xbcrich \xff\xe2\x82.HEIC";
    // The first title is a four-byte character; the second is an encoded surrogate, which has the
    // shape of UTF-8 but is not valid.
    odd.album_titles = {"\xf0\x9f\x98\x80", "\xed\xa0\x80"};
    // Negative zero has to keep its sign in the text, and infinity, which JSON cannot express, is
    // dumped as null.
    odd.location_latitude = -0.0;
    odd.location_longitude = std::numeric_limits<double>::infinity();
    odd.error = "\t";
    add({odd, stored("found", "2021-01-01T00:00:00Z", "2025-01-02T00:00:00Z", 10, std::string(LEGACY_IMPORT_UPLOAD_ID))},
        {"a"});
    // The first three rows are d, c and a, so the page after this cursor is b, f and the odd row.
    // That puts the escaping and the replaced bytes on a cursor page as well as on the longer
    // ones.
    const std::string cursor = get(RESOURCES + "?limit=3").body["next_cursor"].get<std::string>();
    // The list covers a first page, a cursor page, an offset page, a page with no rows (none here
    // is failed), a device filter and a text search. Each runs with both tokens, since the
    // presence written for a row depends on who asks.
    for (const std::string& query : std::vector<std::string>{"limit=3", "limit=3&cursor=" + cursor, "offset=2&sort=size",
                                                             "status=failed", "device_id=phone-1&sort=received",
                                                             "query=z%C3%BC"}) {
        for (const std::string_view token : {PHONE, DESKTOP}) {
            const Reply reply = get(RESOURCES + "?" + query, token);
            ASSERT_EQ(reply.status, 200) << query << reply.text;
            auto url = parse_request_target(RESOURCES + "?" + query);
            ASSERT_TRUE(url) << url.error();
            // The handler takes the device from the token. Here it is passed by hand and has to
            // match the token, or the two answers would differ in their presence values.
            const auto device = token == PHONE ? std::string_view("phone-1") : DESKTOP_DEVICE_ID;
            auto value = library::library_resources_indexed(*locked(), library::library_resources_query(*url, device));
            ASSERT_TRUE(value) << value.error();
            // ASCII escaping is off and bad bytes are replaced. The default error handler would
            // throw on the odd filename instead.
            EXPECT_EQ(reply.text, value->dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) << query;
        }
    }
}

TEST_F(LibraryListing, CursorPagingVisitsEveryRowOnceInEachOrder) {
    add_ordered();
    // An unknown sort such as Fancy is not an error and gives the date order. The received order
    // looks at the update time and the id alone: g, then c and e tied on January 7, then a, b and
    // f, and d last.
    const std::vector<std::pair<std::string, std::vector<std::string>>> orders = {
        {"", {"d", "c", "a", "b", "f", "e", "g"}},
        {"&sort=date", {"d", "c", "a", "b", "f", "e", "g"}},
        {"&sort=size", {"e", "c", "a", "d", "g", "b", "f"}},
        {"&sort=received", {"g", "c", "e", "a", "b", "f", "d"}},
        {"&sort=Fancy", {"d", "c", "a", "b", "f", "e", "g"}}};
    for (const auto& [query, expected] : orders) {
        std::size_t pages = 0;
        EXPECT_EQ(walk(query, &pages), expected) << query;
        EXPECT_EQ(pages, 5) << query;  // four with rows, then the empty one
    }
}

TEST_F(LibraryListing, CursorCarriesTheRowAndItsSortText) {
    add_ordered();
    // EXPECT is used because the lambda returns a string and an ASSERT could not leave it. The
    // whole decoded text is compared, so member order and spacing count too.
    const auto decode = [](const Reply& reply) {
        auto bytes = base64url_decode(reply.body["next_cursor"].get<std::string>());
        EXPECT_TRUE(bytes);
        return std::string(bytes->begin(), bytes->end());
    };
    // With limit=1 the page's last row is its only row, d. Its capture time is the primary key and
    // its update time the secondary one.
    EXPECT_EQ(decode(get(RESOURCES + "?limit=1")),
              R"({"sort":"date","primary":"2024-06-01T00:00:00Z","secondary":"2025-01-01T00:00:00Z","resource_id":"d"})");
    // The size travels as decimal text, not as a JSON number, so each member of a cursor is a
    // string.
    EXPECT_EQ(decode(get(RESOURCES + "?limit=1&sort=size")),
              R"({"sort":"size","primary":"500","secondary":"2025-01-07T00:00:00Z","resource_id":"e"})");
    // The received order has a single time before the id, so the secondary text stays empty.
    EXPECT_EQ(decode(get(RESOURCES + "?limit=1&sort=received")),
              R"({"sort":"received","primary":"2025-01-09T00:00:00Z","secondary":"","resource_id":"g"})");
    // The sort is recorded as the client wrote it, even though the rows are in date order.
    EXPECT_EQ(decode(get(RESOURCES + "?limit=1&sort=Fancy")),
              R"({"sort":"Fancy","primary":"2024-06-01T00:00:00Z","secondary":"2025-01-01T00:00:00Z","resource_id":"d"})");
}

TEST_F(LibraryListing, CursorPageStartsAfterItsRowWhenRowsChangeInBetween) {
    add_ordered();
    const Reply first = get(RESOURCES + "?limit=3");
    ASSERT_EQ(ids(first), (std::vector<std::string>{"d", "c", "a"}));
    // A newer photo arrives and one already seen goes away: neither shifts the next page.
    add({stored("z", "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z")});
    // The row is taken out of the state in memory; the save that follows is what brings the store
    // in line with it.
    locked()->resources.erase("c");
    ASSERT_TRUE(locked()->save());
    // The cursor stands after a, where four rows remain: b, f, e and g. Skipping four more on top
    // of that would give an empty page, so the offset in this request shows that the cursor wins.
    const Reply next = get(RESOURCES + "?limit=3&offset=4&cursor=" + first.body["next_cursor"].get<std::string>());
    ASSERT_EQ(next.status, 200) << next.text;
    EXPECT_EQ(ids(next), (std::vector<std::string>{"b", "f", "e"}));  // the offset is not applied...
    EXPECT_EQ(next.body["offset"], 4);                                 // ...but echoed
    // Seven rows, plus z, minus c. The total counts the library as it is now, not as it was when
    // the first page was read.
    EXPECT_EQ(next.body["total"], 7);
}

TEST_F(LibraryListing, CursorOfAnotherSortIsIgnored) {
    add_ordered();
    // The size order starts with e and c, so this cursor names c.
    const std::string size_cursor = get(RESOURCES + "?limit=2&sort=size").body["next_cursor"];
    for (const std::string sort : {"", "&sort=date", "&sort=Fancy"}) {
        // Ignoring the cursor also brings the offset back into force: skipping one row of the date
        // order gives c and a. No error is raised, so a client that switches its sort while
        // holding an old cursor simply starts from the offset.
        const Reply reply = get(RESOURCES + "?limit=2&offset=1" + sort + "&cursor=" + size_cursor);
        ASSERT_EQ(reply.status, 200) << reply.text;
        EXPECT_EQ(ids(reply), (std::vector<std::string>{"c", "a"})) << sort;
    }
}

TEST_F(LibraryListing, UnusableCursorsFail) {
    add_ordered();
    const auto raw = [](std::string_view text) { return base64url_encode(text); };
    // This one is well formed; the cases below each break it in one way.
    const std::string good = R"({"sort":"date","primary":"x","secondary":"y","resource_id":"z"})";
    // The cases are padding, a character outside the alphabet, arrays in place of the object, a
    // missing member, a number where text is required, a repeated member, and more JSON after the
    // object. The last two are well-formed cursors whose size is not a number. They bring
    // &sort=size along because a cursor for another sort is ignored and its size would not be
    // looked at.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {raw(good) + "=", "library resource cursor is invalid"},
        {raw(good).substr(0, raw(good).size() - 1) + "*", "library resource cursor is invalid"},
        {raw("[1,2]"), "library resource cursor is invalid"},
        {raw(R"(["date","x","y","z"])"), "library resource cursor is invalid"},
        {raw(R"({"sort":"date","primary":"x","secondary":"y"})"), "library resource cursor is invalid"},
        {raw(R"({"sort":"date","primary":1,"secondary":"y","resource_id":"z"})"), "library resource cursor is invalid"},
        {raw(R"({"sort":"date","sort":"date","primary":"x","secondary":"y","resource_id":"z"})"),
         "library resource cursor is invalid"},
        {raw(good + " {}"), "library resource cursor is invalid"},
        {raw(R"({"sort":"size","primary":"12a","secondary":"y","resource_id":"z"})") + "&sort=size",
         "library resource cursor contains an invalid size"},
        {raw(R"({"sort":"size","primary":"","secondary":"y","resource_id":"z"})") + "&sort=size",
         "library resource cursor contains an invalid size"},
    };
    for (const auto& [cursor, message] : cases) {
        const Reply reply = get(RESOURCES + "?cursor=" + cursor);
        EXPECT_EQ(reply.status, 500) << cursor;
        EXPECT_EQ(reply.error(), message) << cursor;
        // The failure carries a message alone, with no machine-readable code.
        EXPECT_FALSE(reply.body.contains("error_code"));
    }
    // Extra members are no fault; blanks around the token neither.
    const Reply extra =
        get(RESOURCES + "?cursor=%20" +
            raw(R"({"sort":"date","primary":"2024-05-01T00:00:00Z","secondary":"2025-01-05T00:00:00Z","resource_id":"a","more":[1]})"));
    ASSERT_EQ(extra.status, 200) << extra.text;
    // Although it has an extra member and a blank in front, the cursor still names a, so the rest
    // of the date order follows.
    EXPECT_EQ(ids(extra), (std::vector<std::string>{"b", "f", "e", "g"}));
}

TEST_F(LibraryListing, EmptyResultHasNoCursor) {
    const Reply reply = get(RESOURCES);
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(reply.body["total"], 0);
    // An empty library answers with an empty array, not null or a missing member, and with the
    // same null cursor that ends a walk.
    EXPECT_EQ(reply.body["resources"], nlohmann::json::array());
    EXPECT_TRUE(reply.body["next_cursor"].is_null());
}

TEST_F(LibraryListing, FiltersCombineAndTotalCountsThem) {
    add_import_upload();
    // The capture dates rise by a day from row to row, so without a sort the order is imported,
    // bob, failed, video, beach. The expected lists below are cut from that order.
    NativeResource beach = stored("beach", "2024-07-01T00:00:00Z", "2025-01-01T00:00:00Z");
    beach.filename = "beach_day.heic";
    NativeResource video = stored("video", "2024-07-02T00:00:00Z", "2025-01-01T00:00:00Z");
    video.media_type = "video/quicktime";
    video.resource_type = "video";
    video.filename = "Beach.MOV";
    NativeResource failed = stored("failed", "2024-07-03T00:00:00Z", "2025-01-01T00:00:00Z");
    failed.status = "failed";
    failed.final_path.reset();
    failed.filename = "\xc3\x89t\xc3\xa9.heic";  // only ASCII letters are lower-cased
    // Rows of upload-2 belong to phone-2, while rows of the default upload belong to phone-1.
    NativeResource other = stored("bob", "2024-07-04T00:00:00Z", "2025-01-01T00:00:00Z", 10, "upload-2");
    NativeResource imported = stored("imported", "2024-07-05T00:00:00Z", "2025-01-01T00:00:00Z", 10,
                                     std::string(LEGACY_IMPORT_UPLOAD_ID));
    add({beach, video, failed, other, imported});

    // Imported rows match the filter for either phone, but legacy-import as a device gives them
    // alone. An unknown presence and a blank search do not filter at all. Blanks around a search
    // are dropped, whether written as %20 or as a plus sign. By size, bob and imported tie at 10
    // bytes and on their update time, so the id puts bob first, the reverse of the date order.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"status=failed", {"failed"}},
        {"kind=video", {"video"}},
        {"kind=photo&status=verified", {"imported", "bob", "beach"}},
        {"query=%20Beach%20", {"video", "beach"}},
        {"query=+BEACH+&kind=photo", {"beach"}},
        {"query=%20%20", {"imported", "bob", "failed", "video", "beach"}},
        {"device_id=phone-2", {"imported", "bob"}},
        {"device_id=phone-1&status=verified", {"imported", "video", "beach"}},
        {"device_presence=elsewhere", {"imported", "bob", "failed", "video", "beach"}},
        {"device_id=legacy-import", {"imported"}},
        {"device_id=phone-2&kind=photo&sort=size", {"bob", "imported"}},
        {"query=%C3%89t%C3%A9", {"failed"}},
        {"query=%C3%A9t%C3%A9", {}},
        // Not UTF-8: a match inside a character does not count.
        {"query=%89t", {}},
    };
    for (const auto& [query, expected] : cases) {
        const Reply reply = get(RESOURCES + "?" + query);
        ASSERT_EQ(reply.status, 200) << query << reply.text;
        EXPECT_EQ(ids(reply), expected) << query;
        // The total counts the rows that pass the filters, not the whole library.
        EXPECT_EQ(reply.body["total"], expected.size()) << query;
    }
}

// Far offsets are found by walking the order's index to the row before the page: the pages
// must be those the whole order gives, in every order, with and without filters.
TEST_F(LibraryListing, FarOffsetsGiveThePagesOfTheWholeOrder) {
    add_import_upload();
    std::vector<NativeResource> many;
    for (int i = 0; i < 1100; ++i) {
        // 7919 shares no factor with 1100, so the ids are all different but do not arrive in id
        // order. The few dates and sizes make long runs of ties, which leave much of the order to
        // the id. Ten rows in a hundred are imported and 20 in all go to upload-2, so the filter
        // for phone-1 still matches 1080 rows.
        NativeResource r = stored(fmt::format("r{:04}", (i * 7919) % 1100), fmt::format("2024-01-{:02}T00:00:00Z", 1 + i % 9),
                                  fmt::format("2025-01-{:02}T00:00:00Z", 1 + i % 5), 100 * (i % 13),
                                  i % 10 == 0 ? std::string(LEGACY_IMPORT_UPLOAD_ID) : i % 49 == 0 ? "upload-2" : "upload-1");
        if (i % 25 == 0) r.status = "failed";
        many.push_back(std::move(r));
    }
    add(many);
    for (const std::string query : {"&sort=date", "&device_id=phone-1", "&sort=size&status=verified&kind=photo",
                                    "&sort=received&device_presence=present"}) {
        SCOPED_TRACE(query);
        std::vector<std::string> order;
        // The reference order comes from following cursors with the largest limit; 1100 rows take
        // six pages and a last, empty one.
        for (std::string cursor;;) {
            const Reply reply = get(RESOURCES + "?limit=200" + query + (cursor.empty() ? "" : "&cursor=" + cursor));
            ASSERT_EQ(reply.status, 200) << reply.text;
            const auto found = ids(reply);
            if (found.empty()) break;
            order.insert(order.end(), found.begin(), found.end());
            cursor = reply.body["next_cursor"].get<std::string>();
        }
        // Keeps the offset three rows before the end beyond 1000. If the generated data shrank,
        // the test would stop here instead of quietly checking near offsets.
        ASSERT_GT(order.size(), 1003u);
        // The offsets lie just below, at and just above 1000, then three rows before the end, at
        // the end and past it.
        for (const std::size_t offset : {std::size_t{999}, std::size_t{1000}, std::size_t{1001}, order.size() - 3,
                                         order.size(), order.size() + 5}) {
            const Reply reply = get(fmt::format("{}?limit=7&offset={}{}", RESOURCES, offset, query));
            ASSERT_EQ(reply.status, 200) << reply.text;
            // Both ends are clamped, as an iterator beyond end() is undefined even when it is not
            // read. With 1080 rows, offset 1077 expects three rows and offset 1085 expects none.
            const auto begin = order.begin() + static_cast<std::ptrdiff_t>(std::min(offset, order.size()));
            const auto end = order.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 7, order.size()));
            EXPECT_EQ(ids(reply), std::vector<std::string>(begin, end)) << offset;
            EXPECT_EQ(reply.body["total"], order.size());
            EXPECT_EQ(reply.body["offset"], offset);
        }
    }
}

// Far offsets of the filters the store's marks count start from a mark: with ranges of a few
// rows, every offset must still give the page of the listing's own definition (the filters'
// SQL in the order's ORDER BY), with its total, offset and cursor, at and between the ranges'
// edges, past the end, and after rows were added, deleted, re-sorted and changed by another
// program.
TEST_F(LibraryListing, FarOffsetsFromTheMarksGiveThePagesOfTheOrder) {
    add_import_upload();
    // The prefix keeps batches apart: the second batch repeats the numbers of the first 200 rows,
    // so only the letter makes its ids new. Within a batch they are distinct because 7919 and 1300
    // share no factor.
    const auto make = [](int i, std::string_view prefix) {
        NativeResource r = stored(fmt::format("{}{:04}", prefix, (i * 7919) % 1300), fmt::format("2024-01-{:02}T00:00:00Z", 1 + i % 9),
                                  fmt::format("2025-01-{:02}T00:00:00Z", 1 + i % 5), 100 * (i % 13),
                                  i % 10 == 0 ? std::string(LEGACY_IMPORT_UPLOAD_ID) : "upload-1");
        if (i % 25 == 0) r.status = "failed";
        if (i % 4 == 0) r.media_type = "video/quicktime";
        return r;
    };
    std::vector<NativeResource> many;
    std::vector<std::string> removed;
    for (int i = 0; i < 1300; ++i) {
        many.push_back(make(i, "r"));
        if (i % 11 == 0) removed.push_back(many.back().resource_id);
    }
    add(many, removed);
    const auto store = receiver_store_path(folder.path());
    {
        // The inner block closes this connection before any request is made. The marks are rebuilt
        // with a small range inside one transaction, so many range edges fall among the offsets
        // tested below.
        auto connection = open_receiver_database(store);
        ASSERT_TRUE(connection) << connection.error();
        auto transaction = sqlite::ImmediateTransaction::begin(*connection);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(rebuild_resource_marks(*connection, 8));
        ASSERT_TRUE(transaction->commit());
    }

    // One listing stated twice: as the query and token a client would send, and as the SQL
    // condition and order that define its rows. A change to what a filter means has to be made in
    // both.
    struct Case {
        std::string query;
        std::string_view token;
        std::string where;
        std::string order_by;
    };
    const std::string by_date = "captured_sort DESC, updated_at DESC, resource_id ASC";
    const std::string by_size = "size DESC, updated_at DESC, resource_id ASC";
    const std::string by_received = "updated_at DESC, resource_id ASC";
    const std::vector<Case> cases = {
        {"", PHONE, "1", by_date},
        {"&sort=size&status=verified", PHONE, "status = 'verified'", by_size},
        {"&sort=received&device_presence=present", PHONE, "removed = 0", by_received},
        {"&sort=size&device_presence=present&kind=photo", DESKTOP,
         "removed = 0 AND upload_id <> 'legacy-import' AND resource_kind = 'photo'", by_size},
        {"&device_presence=computer_only", DESKTOP,
         "status = 'verified' AND stored = 1 AND (removed = 1 OR upload_id = 'legacy-import')", by_date},
        {"&sort=received&status=failed", PHONE, "status = 'failed'", by_received},
    };
    // The step sets how densely offsets are tried. Neither 3 nor 7 shares a factor with the range
    // size of 8, so successive offsets fall on different places within the ranges. A failed ASSERT
    // leaves just this lambda; the stages after it still run.
    const auto check = [&](std::size_t step) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.query);
            // The order is read afresh at each stage, straight from the table, so it describes the
            // rows as they are after the latest edit.
            const auto order = query_rows(store, fmt::format("SELECT resource_id FROM resource_state WHERE {} ORDER BY {}",
                                                             c.where, c.order_by));
            // Some filters match far fewer than 1000 rows; failed starts with 52. The lower bound
            // on the end still gives them one offset, which has to return an empty page with the
            // right total.
            for (std::size_t offset = 1000; offset <= std::max<std::size_t>(order.size(), 1000) + 2; offset += step) {
                const Reply reply = get(fmt::format("{}?limit=3&offset={}{}", RESOURCES, offset, c.query), c.token);
                ASSERT_EQ(reply.status, 200) << reply.text;
                const auto begin = order.begin() + static_cast<std::ptrdiff_t>(std::min(offset, order.size()));
                const auto end = order.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 3, order.size()));
                ASSERT_EQ(ids(reply), std::vector<std::string>(begin, end)) << offset;
                EXPECT_EQ(reply.body["total"], order.size());
                EXPECT_EQ(reply.body["offset"], offset);
                // Nothing follows the last page, so there is no next row to expect, and reading
                // *end would be undefined.
                if (end == order.end()) continue;
                // The page's cursor goes on where the page ended.
                const Reply next = get(fmt::format("{}?limit=1&cursor={}{}", RESOURCES,
                                                   reply.body["next_cursor"].get<std::string>(), c.query), c.token);
                EXPECT_EQ(ids(next), std::vector<std::string>{*end}) << offset;
            }
        }
    };
    check(3);

    std::vector<NativeResource> more;
    for (int i = 0; i < 200; ++i) more.push_back(make(i, "n"));
    // The new rows share dates and sizes with the old ones, so they land in the middle of the
    // existing order and not just at its end.
    add(more);
    check(3);
    // The edits go round the receiver's own code. They move rows to the head of the date and
    // received orders, change sizes and status, flip the presence, and delete rows. Each builds on
    // the one before, as nothing is restored in between. With dense row ids the deletion takes 375
    // of 1500 rows, so the unfiltered order still reaches past offset 1000.
    const std::vector<std::string> changes = {
        "UPDATE resource_state SET captured_sort = '2030-01-01', updated_at = '2026-01-01' WHERE rowid % 5 = 0",
        "UPDATE resource_state SET size = size + 1, status = 'failed' WHERE rowid % 3 = 0",
        "UPDATE resource_state SET removed = 1 - removed WHERE rowid % 7 = 0",
        "DELETE FROM resource_state WHERE rowid % 4 = 1",
    };
    for (const std::string& change : changes) {
        SCOPED_TRACE(change);
        run_sql(store, change);
        check(7);
    }
}

// Every filter, alone and combined, common and rare, in every order: the cursor pages and the
// offset pages are those of the listing's own definition (the filters' SQL in the order's ORDER
// BY), whichever filter's index the page is read through; without imported media, with them, and
// after another program changed rows.
TEST_F(LibraryListing, FilteredPagesInEveryOrderAreThoseOfTheDefinition) {
    // Ids are distinct for up to 101 rows, because 101 is prime. The small cycles for dates and
    // sizes make many ties in all three orders.
    const auto make = [](int i, std::string_view prefix, std::string upload) {
        NativeResource r = stored(fmt::format("{}{:03}", prefix, (i * 37) % 101), fmt::format("2024-0{}-01T00:00:00Z", 1 + i % 4),
                                  fmt::format("2025-01-0{}T00:00:00Z", 1 + i % 3), 100 * (i % 4), std::move(upload));
        if (i % 3 == 0) {
            r.resource_type = "video";
            r.media_type = "video/quicktime";
        }
        // This comes after the video rule and overrides it: row 51 is divisible by both 3 and 17
        // and ends up as adjustment data.
        if (i % 17 == 0) {
            r.resource_type = "adjustmentData";
            r.media_type = "application/octet-stream";
        }
        if (i % 11 == 0) r.status = "failed";
        if (i % 13 == 0) r.status = "uploading";
        // Without a final path the row does not count as stored, which keeps it out of
        // computer_only even when it is verified and removed.
        if (i % 7 == 0) r.final_path.reset();
        return r;
    };
    std::vector<NativeResource> rows;
    std::vector<std::string> removed;
    for (int i = 0; i < 80; ++i) {
        rows.push_back(make(i, "r", i % 5 == 0 ? "upload-2" : "upload-1"));
        if (i % 6 == 0) removed.push_back(rows.back().resource_id);
    }
    add(rows, removed);
    const auto store = receiver_store_path(folder.path());

    struct Case {
        std::string query;
        std::string_view token;
        std::string where;
    };
    // On the desktop an imported row is neither present nor removed. For a phone the same filters
    // look at the removed flag alone.
    const std::string present_desktop = "removed = 0 AND upload_id <> 'legacy-import'";
    // Computer-only means verified, with a stored file, and either gone from the phone or imported
    // and so not known to be on one.
    const std::string computer_only = "status = 'verified' AND stored = 1 AND (removed = 1 OR upload_id = 'legacy-import')";
    // The parentheses matter, since this condition is joined to others with AND, which binds
    // tighter than OR.
    const std::string phone_1 = "(device_id = 'phone-1' OR device_id = 'legacy-import')";
    // A phone asking for computer_only gets every row, as the filter does not apply to it. No row
    // is committing until the last stage, so that case begins as an empty result and later gains
    // rows. The searches contain an underscore, which has to match itself and not any character.
    const std::vector<Case> cases = {
        {"&status=verified", PHONE, "status = 'verified'"},
        {"&status=failed", PHONE, "status = 'failed'"},
        {"&status=committing", PHONE, "status = 'committing'"},
        {"&device_presence=present", PHONE, "removed = 0"},
        {"&device_presence=removed", PHONE, "removed = 1"},
        {"&device_presence=present", DESKTOP, present_desktop},
        {"&device_presence=removed", DESKTOP, "removed = 1 AND upload_id <> 'legacy-import'"},
        {"&device_presence=computer_only", DESKTOP, computer_only},
        {"&device_presence=computer_only", PHONE, "1"},
        {"&kind=photo", PHONE, "resource_kind = 'photo'"},
        {"&kind=video", PHONE, "resource_kind = 'video'"},
        {"&kind=other", PHONE, "resource_kind = 'other'"},
        {"&device_id=phone-1", PHONE, phone_1},
        {"&device_id=phone-2", PHONE, "(device_id = 'phone-2' OR device_id = 'legacy-import')"},
        {"&device_id=legacy-import", PHONE, "device_id = 'legacy-import'"},
        {"&status=verified&kind=video", PHONE, "status = 'verified' AND resource_kind = 'video'"},
        {"&status=failed&kind=photo", PHONE, "status = 'failed' AND resource_kind = 'photo'"},
        {"&kind=photo&device_id=phone-2", PHONE,
         "resource_kind = 'photo' AND (device_id = 'phone-2' OR device_id = 'legacy-import')"},
        {"&device_presence=removed&device_id=phone-1", PHONE, "removed = 1 AND " + phone_1},
        {"&status=verified&device_presence=computer_only", DESKTOP, "status = 'verified' AND " + computer_only},
        {"&status=verified&device_presence=present&kind=photo&device_id=phone-1", DESKTOP,
         "status = 'verified' AND " + present_desktop + " AND resource_kind = 'photo' AND " + phone_1},
        {"&status=verified&query=img_r0", PHONE, "status = 'verified' AND instr(search_text, 'img_r0') > 0"},
        {"&kind=photo&query=g_", PHONE, "resource_kind = 'photo' AND instr(search_text, 'g_') > 0"},
    };
    const std::vector<std::pair<std::string, std::string>> orders = {
        {"date", "captured_sort DESC, updated_at DESC, resource_id ASC"},
        {"size", "size DESC, updated_at DESC, resource_id ASC"},
        {"received", "updated_at DESC, resource_id ASC"}};
    const auto check = [&] {
        for (const Case& c : cases) {
            for (const auto& [sort, order_by] : orders) {
                SCOPED_TRACE(c.query + "&sort=" + sort + (c.token == DESKTOP ? " (desktop)" : ""));
                const auto expected = query_rows(
                    store, fmt::format("SELECT resource_id FROM resource_state WHERE {} ORDER BY {}", c.where, order_by));
                std::vector<std::string> seen;
                std::string cursor;
                // Thirty pages of eight hold 240 rows, more than twice what this test adds. A
                // cursor that repeats rows would fill the list and fail the comparison below
                // instead of hanging.
                for (int page = 0; page < 30; ++page) {
                    std::string target = fmt::format("{}?limit=8&sort={}{}", RESOURCES, sort, c.query);
                    if (!cursor.empty()) target += "&cursor=" + cursor;
                    const Reply reply = get(target, c.token);
                    ASSERT_EQ(reply.status, 200) << reply.text;
                    EXPECT_EQ(reply.body["total"], expected.size());
                    const auto found = ids(reply);
                    if (found.empty()) break;
                    seen.insert(seen.end(), found.begin(), found.end());
                    cursor = reply.body["next_cursor"].get<std::string>();
                }
                EXPECT_EQ(seen, expected);
                // One offset near the start, one in the middle and one past the end. With no
                // matching rows they are 3, 0 and 1, and the clamping below makes each expect an
                // empty page.
                for (const std::size_t offset : {std::size_t{3}, expected.size() / 2, expected.size() + 1}) {
                    const Reply reply = get(fmt::format("{}?limit=8&offset={}&sort={}{}", RESOURCES, offset, sort, c.query),
                                            c.token);
                    ASSERT_EQ(reply.status, 200) << reply.text;
                    const auto begin = expected.begin() + static_cast<std::ptrdiff_t>(std::min(offset, expected.size()));
                    const auto end = expected.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 8, expected.size()));
                    EXPECT_EQ(ids(reply), std::vector<std::string>(begin, end)) << offset;
                }
            }
        }
    };
    // The first stage has no imported rows, so the legacy-import parts of the conditions match
    // nothing yet.
    check();

    add_import_upload();
    std::vector<NativeResource> imported;
    std::vector<std::string> imported_removed;
    for (int i = 0; i < 30; ++i) {
        // The letter m keeps these ids apart from those of the first batch, whose numbers they
        // repeat.
        imported.push_back(make(i, "m", std::string(LEGACY_IMPORT_UPLOAD_ID)));
        if (i % 4 == 0) imported_removed.push_back(imported.back().resource_id);
    }
    add(imported, imported_removed);
    check();

    // Adding 50 puts sizes between the multiples of 100 used so far, so rows move within the size
    // order. The second statement moves others to the head of the received order while flipping
    // their presence.
    run_sql(store, "UPDATE resource_state SET status = 'committing', size = size + 50 WHERE rowid % 4 = 0; "
                   "UPDATE resource_state SET removed = 1 - removed, updated_at = '2026-01-01' WHERE rowid % 5 = 0; "
                   "DELETE FROM resource_state WHERE rowid % 9 = 1;");
    check();
}

// Two filters whose rows lie far apart in the order: a device's thousands of videos come before
// its photos by size, and the other device's photos come before them by date. Whichever index a
// page starts to walk and gives up, the pages are those of the listing's own definition.
TEST_F(LibraryListing, CombinedFiltersGiveTheDefinitionsPagesWhicheverIndexIsWalked) {
    std::vector<NativeResource> rows;
    // The three groups are built so that one of the two filters is a poor guide in each order. By
    // size, phone-2 has 3000 videos ahead of its photos. By received, where all update times are
    // equal, the 4000 p rows come before the q rows among the photos. By date both are poor: 4000
    // photos of the other phone and 3000 videos of this one come first.
    const auto make = [&](std::string id, std::string_view type, std::uint64_t size, std::string captured,
                          std::string upload) {
        NativeResource r = stored(std::move(id), std::move(captured), "2025-01-01T00:00:00Z", size, std::move(upload));
        if (type == "video") {
            r.resource_type = "video";
            r.media_type = "video/quicktime";
        }
        rows.push_back(std::move(r));
    };
    for (int i = 0; i < 3000; ++i) {
        make(fmt::format("v{:04}", i), "video", 100'000 + i, "2023-01-01T00:00:00Z", "upload-2");
    }
    for (int i = 0; i < 20; ++i) make(fmt::format("q{:02}", i), "photo", 50'000 + i, "2022-01-01T00:00:00Z", "upload-2");
    for (int i = 0; i < 4000; ++i) make(fmt::format("p{:04}", i), "photo", 1 + i, "2024-01-01T00:00:00Z", "upload-1");
    add(rows);
    const auto store = receiver_store_path(folder.path());

    const std::vector<std::pair<std::string, std::string>> orders = {
        {"size", "size DESC, updated_at DESC, resource_id ASC"},
        {"date", "captured_sort DESC, updated_at DESC, resource_id ASC"},
        {"received", "updated_at DESC, resource_id ASC"}};
    for (const auto& [sort, order_by] : orders) {
        SCOPED_TRACE(sort);
        const auto expected = query_rows(
            store, fmt::format("SELECT resource_id FROM resource_state WHERE resource_kind = 'photo' AND (device_id = "
                               "'phone-2' OR device_id = 'legacy-import') ORDER BY {}",
                               order_by));
        // Only the q rows pass both filters. The check also guards the iterators further down,
        // which reach to the thirteenth row.
        ASSERT_EQ(expected.size(), 20u);
        // Twenty rows at two per page need eleven requests, within the walker's limit of twenty.
        EXPECT_EQ(walk("&sort=" + sort + "&kind=photo&device_id=phone-2"), expected);
        const Reply offset = get(fmt::format("{}?limit=8&offset=5&sort={}&kind=photo&device_id=phone-2", RESOURCES, sort));
        ASSERT_EQ(offset.status, 200) << offset.text;
        EXPECT_EQ(offset.body["total"], 20);
        EXPECT_EQ(ids(offset), std::vector<std::string>(expected.begin() + 5, expected.begin() + 13));
    }
}

// The rows a search must give, by the listing's own definition: instr over the stored search
// text, the other filters, the order. The needle is passed as bytes so that any text can be asked.
std::vector<std::string> searched_ids(const std::filesystem::path& store, std::string_view needle,
                                      std::string_view filter_sql, std::string_view order_sql) {
    // A blob literal cast to text carries the needle's bytes unchanged, so quotes, percent signs
    // and newlines need no SQL escaping. The filter text is placed right after the comparison and
    // has to be empty or begin with " AND ".
    std::string hex;
    // The cast to unsigned matters where char is signed: bytes above 7F, as in accented letters,
    // would otherwise be formatted as negative numbers.
    for (const char c : needle) hex += fmt::format("{:02X}", static_cast<unsigned char>(c));
    return query_rows(store, fmt::format("SELECT resource_id FROM resource_state WHERE instr(search_text, "
                                         "CAST(X'{}' AS TEXT)) > 0{} ORDER BY {}",
                                         hex, filter_sql, order_sql));
}

// A search narrowed down by the trigram index (three characters or more) and one that reads
// every row's text (shorter needles) must both give exactly the rows instr finds: case folded in
// ASCII only, accents and CJK byte for byte, no wildcards, the index's own query syntax
// meaningless, matches across the joined fields, every order and filter, cursor and offset
// pages; and so after another program changes and deletes rows.
TEST_F(LibraryListing, SearchesGiveExactlyTheRowsThatHoldTheText) {
    // The names come in near pairs that tell a literal match from a wildcard or a wider case
    // folding: 100%_done beside 100x_done, and Café beside CAFÉ. Others hold quotes, operators or
    // repeated letters that could mislead an index query.
    const std::vector<std::string> names = {
        "Beach Day.JPG", "beach_day.jpg", "BEACH%DAY.png", "100%_done.heic", "100x_done.heic", "Café au lait.heic",
        "CAFÉ.heic", "海辺の写真.jpg", "海辺.mov", "snow☃man.png", "quote\"d.png", "NEAR(x) AND y*.png",
        "aaaaaaaaaaaa.png", "abcdefghijklmnopqrstuvwxyz0123456789.png"};
    std::vector<NativeResource> rows;
    std::vector<std::string> removed;
    // Each name is used three times with different dates, sizes and uploads, so a search usually
    // finds several rows and the orders matter.
    for (std::size_t i = 0; i < names.size() * 3; ++i) {
        NativeResource r = stored(fmt::format("r{:02}", i), fmt::format("2024-0{}-01T00:00:00Z", 1 + i % 4),
                                  fmt::format("2025-01-0{}T00:00:00Z", 1 + i % 3), 100 * (i % 5),
                                  i % 3 == 2 ? "upload-2" : "upload-1");
        r.filename = names[i % names.size()];
        if (i % 4 == 0) r.media_type = "video/quicktime";
        if (i % 7 == 0) r.status = "failed";
        if (i % 5 == 0) removed.push_back(r.resource_id);
        rows.push_back(std::move(r));
    }
    add(rows, removed);
    const auto store = receiver_store_path(folder.path());

    // Needles of one or two characters sit beside longer ones so that both ways of searching are
    // used. "aaaa" is one trigram twice over, and the needle with a newline can match only where
    // two fields were joined.
    const std::vector<std::string> needles = {
        "beach", "BEACH", " Beach ", "each d", "h_d", "h%d", "beach%day", "0%_", "100%", "_do", "%", "_", "be", "é",
        "café", "CAFÉ", "cafÉ", "É.h", "海", "海辺", "海辺の写", "☃ma", "e\"d", "\"", "near(x) and", "y*.", "*",
        "aaaa", "aaaaaaaaaaaaa", "abcdefghijklmnopqrstuvwxyz0123456789", "jpg\nasset-r0", "upload-2", "zzq",
        "/space/2024/01/"};
    struct Filter {
        std::string query;
        std::string sql;
        std::string order;
    };
    const std::string date = "captured_sort DESC, updated_at DESC, resource_id ASC";
    const std::vector<Filter> filters = {
        {"", "", date},
        {"&kind=photo&sort=size", " AND resource_kind = 'photo'", "size DESC, updated_at DESC, resource_id ASC"},
        {"&device_id=phone-2", " AND device_id IN ('phone-2', 'legacy-import')", date},
        {"&status=verified&device_presence=present&sort=received", " AND status = 'verified' AND removed = 0",
         "updated_at DESC, resource_id ASC"},
    };
    // Each byte is escaped, so percent signs, plus signs and quotes in a needle reach the listing
    // as themselves and not as query syntax.
    const auto url_encoded = [](std::string_view text) {
        std::string out;
        for (const char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        return out;
    };
    const auto check_all = [&](const std::string& stage) {
        for (const auto& needle : needles) {
            for (const auto& filter : filters) {
                SCOPED_TRACE(stage + " needle=[" + needle + "] " + filter.query);
                std::string folded(trim(needle));
                // Repeats by hand the folding expected of the listing: " Beach " becomes "beach",
                // while "CAFÉ" becomes "cafÉ". The latter finds CAFÉ.heic but not Café au lait,
                // since bytes outside A to Z stay as they are.
                for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                const auto expected = searched_ids(store, folded, filter.sql, filter.order);
                const std::string query = "&query=" + url_encoded(needle) + filter.query;
                std::vector<std::string> walked;
                std::string cursor;
                // At four rows a page, the 42 rows need at most eleven pages and an empty one,
                // well inside the bound.
                for (int page = 0; page < 40; ++page) {
                    const Reply reply = get(RESOURCES + "?limit=4" + query + (cursor.empty() ? "" : "&cursor=" + cursor));
                    ASSERT_EQ(reply.status, 200) << reply.text;
                    EXPECT_EQ(reply.body["total"], expected.size());
                    const auto found = ids(reply);
                    if (found.empty()) break;
                    walked.insert(walked.end(), found.begin(), found.end());
                    cursor = reply.body["next_cursor"].get<std::string>();
                }
                EXPECT_EQ(walked, expected);
                const Reply offset = get(RESOURCES + "?limit=3&offset=2" + query);
                // Rows 2 to 4 are expected, clamped to what exists: with a single match both ends
                // become 1 and the page is empty.
                const auto begin = expected.begin() + std::min<std::ptrdiff_t>(2, std::ssize(expected));
                const auto end = expected.begin() + std::min<std::ptrdiff_t>(5, std::ssize(expected));
                EXPECT_EQ(ids(offset), std::vector<std::string>(begin, end));
            }
        }
    };
    check_all("saved");
    // Guards against a hollow pass: if the stored text held no needle, each comparison above would
    // be of two empty lists.
    ASSERT_FALSE(searched_ids(store, "beach", "", date).empty());

    // Row r04 gains the word beach although its filename lacks it, r00 loses it, and two rows
    // vanish. Only the table is edited, so a search index that did not follow would still find r00
    // or miss r04.
    run_sql(store,
            "UPDATE resource_state SET search_text = 'sunset at the beach' WHERE resource_id = 'r04';"
            "UPDATE resource_state SET search_text = replace(search_text, 'beach', 'shore') WHERE resource_id = 'r00';"
            "DELETE FROM resource_state WHERE resource_id IN ('r01', 'r07');");
    check_all("changed");
}

// The four rows cover the combinations that matter: still on the phone, removed with a stored
// file, removed without one, and imported.
TEST_F(LibraryListing, PresenceFiltersDependOnTheDesktopFlag) {
    add_import_upload();
    NativeResource kept = stored("kept", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z");
    NativeResource deleted = stored("deleted", "2024-01-02T00:00:00Z", "2025-01-01T00:00:00Z");
    NativeResource deleted_unstored = stored("deleted-unstored", "2024-01-03T00:00:00Z", "2025-01-01T00:00:00Z");
    deleted_unstored.final_path.reset();
    NativeResource imported = stored("imported", "2024-01-04T00:00:00Z", "2025-01-01T00:00:00Z", 10,
                                     std::string(LEGACY_IMPORT_UPLOAD_ID));
    add({kept, deleted, deleted_unstored, imported}, {"deleted", "deleted-unstored"});

    struct Case {
        std::string query;
        std::string_view token;
        std::vector<std::string> expected;
    };
    // On the desktop the imported row leaves the present list and joins computer_only. The removed
    // row without a file is in neither, and a phone asking for computer_only gets all four rows.
    const std::vector<Case> cases = {
        {"device_presence=present", PHONE, {"imported", "kept"}},
        {"device_presence=present", DESKTOP, {"kept"}},
        {"device_presence=removed", PHONE, {"deleted-unstored", "deleted"}},
        {"device_presence=removed", DESKTOP, {"deleted-unstored", "deleted"}},
        {"device_presence=computer_only", PHONE, {"imported", "deleted-unstored", "deleted", "kept"}},
        {"device_presence=computer_only", DESKTOP, {"imported", "deleted"}},
    };
    for (const auto& c : cases) {
        const Reply reply = get(RESOURCES + "?" + c.query, c.token);
        ASSERT_EQ(reply.status, 200) << c.query << reply.text;
        EXPECT_EQ(ids(reply), c.expected) << c.query << " desktop=" << (c.token == DESKTOP);
    }
    // Newest first, index 0 is the imported row and index 2 the removed row with a file. The same
    // imported row is "unknown" to the desktop but "present" to a phone.
    const Reply desktop = get(RESOURCES, DESKTOP);
    EXPECT_EQ(desktop.body["resources"][0]["device_presence"], "unknown");
    EXPECT_EQ(desktop.body["resources"][2]["device_presence"], "removed");
    EXPECT_EQ(get(RESOURCES).body["resources"][0]["device_presence"], "present");
}

TEST_F(LibraryListing, OnlyADeviceFilterIsLogged) {
    add_import_upload();
    add({stored("mine", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
         stored("found", "2024-01-02T00:00:00Z", "2025-01-01T00:00:00Z", 10, std::string(LEGACY_IMPORT_UPLOAD_ID))});
    ASSERT_EQ(get(RESOURCES + "?status=verified").status, 200);
    // Checked before any request with a device filter is made, as the log is searched as a whole
    // and later lines would match.
    EXPECT_EQ(receiver_log().find("library_resources served"), std::string::npos);

    ASSERT_EQ(get(RESOURCES + "?device_id=phone-1&limit=0&offset=0").status, 200);
    ASSERT_EQ(get(RESOURCES + "?device_id=phone-1&status=verified&offset=1").status, 200);
    const std::string log = receiver_log();
    // The logged limit is the one applied, so the requested 0 appears as 1, and an absent status
    // appears as "any". The newline in the expected text keeps limit=1 from matching a longer
    // number.
    EXPECT_NE(log.find("library_resources served status=any device_id=phone-1 total=2 legacy_import=1 offset=0 limit=1\n"),
              std::string::npos)
        << log;
    // Both rows match, so the total is 2, but offset 1 skips the newer, imported one. The
    // legacy_import figure therefore counts imported rows on the page, not in the whole result.
    EXPECT_NE(log.find("library_resources served status=verified device_id=phone-1 total=2 legacy_import=0 offset=1 "
                       "limit=50\n"),
              std::string::npos)
        << log;
}

TEST_F(LibraryListing, DamagedPayloadFailsTheRequest) {
    add_ordered();
    // The payload stays valid JSON but its id is a number. The sort columns are untouched, so c
    // keeps its second place in the date order.
    run_sql(receiver_store_path(folder.path()), "UPDATE resource_state SET payload = '{\"resource_id\":1}' WHERE resource_id = 'c'");
    const Reply reply = get(RESOURCES);
    EXPECT_EQ(reply.status, 500);
    // The message names the damaged row; the reason after the colon is left open here.
    EXPECT_TRUE(reply.error().starts_with("receiver resource c is damaged: ")) << reply.error();
    // Pages that do not reach the row still answer.
    EXPECT_EQ(ids(get(RESOURCES + "?limit=1")), std::vector<std::string>{"d"});
}

// A cursor names its row exactly or not at all: a page holding a row whose position is not
// UTF-8 fails, wherever on the page the row is, and pages that do not reach it answer.
TEST_F(LibraryListing, RowWhosePositionCannotBeACursorFailsItsPage) {
    add_ordered();
    // Its dates and size equal those of c, so the id alone places it, directly after c.
    add({stored("c\xff", "2024-05-01T00:00:00Z", "2025-01-07T00:00:00Z", 300)});
    // Date order: d, c, c\xff, a, b, ...
    for (const std::string query : {"?limit=3", "?limit=4", "?limit=200", "?limit=1&offset=2"}) {
        // The bad row is in turn the last on its page, in the middle, part of the full list, and
        // alone. A check of just the row that becomes the cursor would let the second and third
        // pages through.
        const Reply reply = get(RESOURCES + query);
        EXPECT_EQ(reply.status, 500) << query;
        EXPECT_EQ(reply.error(), "unable to encode library resource cursor: text is not valid UTF-8") << query;
    }
    // This page ends directly before the bad row, and the next request starts directly after it.
    EXPECT_EQ(ids(get(RESOURCES + "?limit=2")), (std::vector<std::string>{"d", "c"}));
    EXPECT_EQ(ids(get(RESOURCES + "?limit=2&offset=3")), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LibraryListing, StoreThatCannotBeOpenedFails) {
    add_ordered();
    const std::int64_t newer = receiver_schema_version + 1;
    // The version is raised after the rows were written, so the store is sound apart from claiming
    // a newer schema. The listing has to refuse it and name that version, not read it as if it
    // were its own.
    run_sql(receiver_store_path(folder.path()), fmt::format("PRAGMA user_version = {}", newer));
    const Reply reply = get(RESOURCES);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error(), fmt::format("receiver index schema {} is not supported by this Kestrova version", newer));
}

TEST_F(LibraryListing, NeedsABearerToken) {
    HttpRequest request;
    request.method = "GET";
    request.target = RESOURCES;
    // The request is built by hand because get() works with a token. It has no headers at all, and
    // coming from the loopback address does not excuse it from needing one.
    const HttpResponse response = route_request_from_source(std::move(request), core, "127.0.0.1:50000", table);
    EXPECT_EQ(response.status, 401);
}

}  // namespace
}  // namespace kestrova::native_receiver::testing::browse
