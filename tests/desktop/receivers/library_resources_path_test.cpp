// The listing request built from the front end's filters.

#include "desktop/receivers/library_resources_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::desktop {
namespace {

// Accepted filters are compared as whole strings, so the order of the parameters counts. Limit and
// offset come first, sort follows the status, presence and kind filters, and device id, query and
// cursor come after sort.
TEST(LibraryResourcesPath, FiltersAreJudgedTrimmedAndEncoded) {
    const std::string base = "/api/v1/library/resources?";
    EXPECT_EQ(library_resources_path({}), base + "limit=50&offset=0&sort=date");
    // The limit is clamped rather than refused: 0 becomes 1 here and 1000 becomes 200 below.
    EXPECT_EQ(library_resources_path({.limit = 0}), base + "limit=1&offset=0&sort=date");
    EXPECT_EQ(library_resources_path({.limit = 1000, .offset = 7}), base + "limit=200&offset=7&sort=date");
    // "all" and blank text drop a filter, and padding is trimmed. In the query the two UTF-8 bytes
    // of é become %C3%A9, while the escaped & and = cannot start another parameter.
    EXPECT_EQ(library_resources_path({.status = "all", .device_presence = "  ", .resource_kind = " video ",
                                      .sort = " size ", .device_id = "all", .query = "Café 1&x=2", .cursor = "c/1"}),
              base + "limit=50&offset=0&kind=video&sort=size&query=Caf%C3%A9%201%26x%3D2&cursor=c%2F1");
    EXPECT_EQ(library_resources_path({.status = "verified", .device_presence = "computer_only", .device_id = "p-1"}),
              base + "limit=50&offset=0&status=verified&device_presence=computer_only&sort=date&device_id=p-1");
    EXPECT_EQ(library_resources_path({.query = std::string(200, 'q')}),
              base + "limit=50&offset=0&sort=date&query=" + std::string(200, 'q'));
    // Builds 200 letters of two bytes each, 400 bytes in all, which must still pass the limit of
    // 200 that refuses 201 plain letters below.
    std::string two_byte_letters;
    for (int i = 0; i < 200; ++i) two_byte_letters += "é";
    EXPECT_TRUE(library_resources_path({.query = two_byte_letters})) << "characters, not bytes";
    // The longest cursor accepted; one character more is refused below.
    EXPECT_TRUE(library_resources_path({.cursor = std::string(1024, 'c')}));

    // Matching is exact, so "Photo" with a capital is refused. "all" clears a status or device
    // filter but is no sort order. The long values are each one character over their limit.
    const std::vector<std::pair<LibraryListingQuery, std::string>> refused = {
        {{.status = "ver.ified"}, "resource status contains unsupported characters"},
        {{.status = "a b"}, "resource status contains unsupported characters"},
        {{.device_presence = "gone"}, "device presence filter must be present, removed, or computer_only"},
        {{.resource_kind = "Photo"}, "resource kind filter must be photo or video"},
        {{.sort = "all"}, "resource sort must be date, size, or received"},
        {{.device_id = std::string(201, 'd')}, "device filter is too long"},
        {{.query = std::string(201, 'q')}, "resource search is too long"},
        {{.cursor = std::string(1025, 'c')}, "resource cursor is too long"},
    };
    for (const auto& [query, expected] : refused) {
        const auto path = library_resources_path(query);
        ASSERT_FALSE(path) << expected;
        EXPECT_EQ(path.error(), expected);
    }
}

}  // namespace
}  // namespace kestrova::desktop
