/*
 * Puts the same media types and extensions to the download, import, preview and open-with-system
 * lookups, whose answers may differ for one input. A miss shows as nullopt, or as false from the
 * system check.
 */
#include "common/media_types.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrova::media_types {
namespace {

// Where the uses answer differently, each keeps its own answer.
TEST(MediaTypes, EachUseKeepsItsOwnAnswers) {
    EXPECT_EQ(download_by_media_type("image/dng"), "image/dng");
    // Import turns the extension into image/x-adobe-dng, a name the download lookup does not know,
    // so the two results cannot be swapped for one another.
    EXPECT_EQ(import_by_extension("dng"), "image/x-adobe-dng");
    EXPECT_EQ(preview_by_media_type("image/dng"), std::nullopt);
    EXPECT_EQ(preview_by_extension("dng"), std::nullopt);
    EXPECT_EQ(download_by_media_type("image/x-adobe-dng"), std::nullopt);
    EXPECT_TRUE(opens_with_system("dng"));

    // The "image/jpg" spelling is known by its media type only.
    EXPECT_EQ(preview_by_media_type("image/jpg"), "image/jpeg");
    EXPECT_EQ(download_by_media_type("image/jpg"), "image/jpeg");
    EXPECT_EQ(import_by_extension("jpe"), std::nullopt);
    EXPECT_TRUE(opens_with_system("jpe"));

    // Matching is exact: JPG and image/JPEG miss just as empty text does, since these lookups fold
    // no case.
    for (std::string_view blank : {"", "JPG", "image/JPEG"}) {
        EXPECT_EQ(preview_by_media_type(blank), std::nullopt) << blank;
        EXPECT_EQ(preview_by_extension(blank), std::nullopt) << blank;
        EXPECT_EQ(import_by_extension(blank), std::nullopt) << blank;
        EXPECT_FALSE(opens_with_system(blank)) << blank;
    }
}

}  // namespace
}  // namespace kestrova::media_types
