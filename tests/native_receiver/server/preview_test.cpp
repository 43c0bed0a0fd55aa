/*
 * Checks the pieces a preview answer is built from: turning a Range header into byte positions,
 * reading those positions from a file, and choosing the content type. Positions are inclusive at
 * both ends in the parser and in the reader alike. The parser and the content type are tested on
 * values alone; the reader works on a real file in a scratch folder.
 */
#include "native_receiver/server/preview.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

TEST(ParseRangeHeader, AgainstAThousandByteFile) {
    // The last field of ByteRange tells whether a range was asked for: a missing or blank header
    // and "bytes=0-" all cover 0 to 999, but only the latter sets it. A suffix counts from the
    // end, so -100 starts at 1000 - 100 = 900, and -5000 is cut to the whole file. An end past the
    // file is cut to 999, while a start at 1000 is a 416. An end too large for 64 bits is refused
    // and not cut.
    const struct {
        std::optional<std::string> header;
        HttpResult<ByteRange> result;
    } cases[] = {
        {std::nullopt, ByteRange{0, 999, false}},
        {" \t", ByteRange{0, 999, false}},
        {"bytes=0-", ByteRange{0, 999, true}},
        {"bytes=-100", ByteRange{900, 999, true}},
        {"bytes=-5000", ByteRange{0, 999, true}},
        {"bytes=-1000", ByteRange{0, 999, true}},
        {"bytes=500-2000", ByteRange{500, 999, true}},
        {"bytes=999-999", ByteRange{999, 999, true}},
        {"bytes=+5-+6", ByteRange{5, 6, true}},
        {"  bytes=0-5  ", ByteRange{0, 5, true}},
        {"bytes=0- ", ByteRange{0, 999, true}},
        {"bytes=0-99999999999999999999", std::unexpected(HttpError::bad_request("invalid range end"))},
        {"bytes=1000-", std::unexpected(HttpError{416, "range start is outside the resource", std::nullopt})},
        {"bytes=5-3", std::unexpected(HttpError::bad_request("range end is before range start"))},
        {"bytes=0-1,5-6", std::unexpected(HttpError::bad_request("multiple ranges are not supported"))},
        {"bytes=0-1,", std::unexpected(HttpError::bad_request("multiple ranges are not supported"))},
        {"Bytes=0-1", std::unexpected(HttpError::bad_request("unsupported range header"))},
        {"bytes = 0-1", std::unexpected(HttpError::bad_request("unsupported range header"))},
        {"items=0-1", std::unexpected(HttpError::bad_request("unsupported range header"))},
        {"bytes=-0", std::unexpected(HttpError::bad_request("invalid suffix range"))},
        {"bytes=-", std::unexpected(HttpError::bad_request("invalid suffix range"))},
        {"bytes=--5", std::unexpected(HttpError::bad_request("invalid suffix range"))},
        {"bytes=0- 5", std::unexpected(HttpError::bad_request("invalid range end"))},
        {"bytes=0-x", std::unexpected(HttpError::bad_request("invalid range end"))},
        {"bytes= 0-5", std::unexpected(HttpError::bad_request("invalid range start"))},
        {"bytes=-5-", std::unexpected(HttpError::bad_request("invalid suffix range"))},
        {"bytes=5", std::unexpected(HttpError::bad_request("invalid range header"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_range_header(c.header, 1000), c.result) << c.header.value_or("(none)");
    }
}

TEST(ParseRangeHeader, EmptyFileIsNotFoundEvenWithoutARange) {
    // An empty file has no last byte to name, so no inclusive range can describe it. The answer is
    // the same with and without a header.
    const HttpResult<ByteRange> empty = std::unexpected(HttpError::not_found("resource file is empty"));
    EXPECT_EQ(parse_range_header(std::nullopt, 0), empty);
    EXPECT_EQ(parse_range_header("bytes=0-", 0), empty);
    // The smallest file that has a range: its one byte is both first and last.
    EXPECT_EQ(parse_range_header("bytes=-1", 1), (ByteRange{0, 0, true}));
}

TEST(ReadFileRange, ReadsWhatExistsOfTheRange) {
    kestrova::testing::ScratchFolder folder;
    const auto path = folder / "clip.mov";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first read.
    std::ofstream(path, std::ios::binary) << "0123456789";
    // Both ends count, so 2 to 4 is three bytes.
    EXPECT_EQ(read_file_range(path, 2, 4), "234");
    EXPECT_EQ(read_file_range(path, 8, 100), "89");
    // A start past the end gives an empty result and no error, unlike the header parser, which
    // refuses it.
    EXPECT_EQ(read_file_range(path, 20, 30), "");
    EXPECT_EQ(read_file_range(path, 0, UINT64_MAX - 1), "0123456789");
    EXPECT_EQ(read_file_range(path, 5, 4), std::unexpected(std::string("invalid preview range")));
    // The length is end - start + 1. From 0 to UINT64_MAX that is 2^64, which does not fit in 64
    // bits; one less, as above, still does.
    EXPECT_EQ(read_file_range(path, 0, UINT64_MAX), std::unexpected(std::string("invalid preview range")));
    EXPECT_EQ(read_file_range(folder / "gone", 0, 1),
              std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST(PreviewContentType, ResourceTypeThenMediaTypeThenExtension) {
    // The media type is trimmed, lower-cased and matched first, and " IMAGE/JPG " comes out as
    // "image/jpeg". One that is not a preview type, such as application/pdf, gives way to the
    // extension. The extension is that of the last path component: "clip.mov/" still counts as
    // .mov, "a.png/b" has none, and neither has ".png". The opaque resource type overrides both,
    // even when they agree on JPEG.
    const struct {
        const char* resource_type;
        const char* media_type;
        const char* filename;
        std::string_view content_type;
    } cases[] = {
        {"photo", " IMAGE/JPG ", "x.bin", "image/jpeg"},
        {"photo", "image/png", "x.jpg", "image/png"},
        {"video", "video/quicktime", "x", "video/quicktime"},
        {"photo", "application/pdf", "a.HEIC", "image/heic"},
        {"photo", "", "dir.d/b.jpeg", "image/jpeg"},
        {"video", "", "clip.M4V", "video/x-m4v"},
        {"video", "", "clip.mov/", "video/quicktime"},
        {"photo", "", "photo", "application/octet-stream"},
        {"photo", "", ".png", "application/octet-stream"},
        {"photo", "", "a.gif", "application/octet-stream"},
        {"photo", "", "a.png/b", "application/octet-stream"},
        {" OPAQUE_PH_RESOURCE_adjustment", "image/jpeg", "a.jpg", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        NativeResource resource;
        resource.resource_type = c.resource_type;
        resource.media_type = c.media_type;
        resource.filename = c.filename;
        EXPECT_EQ(preview_content_type(resource), c.content_type) << c.filename;
    }
    EXPECT_TRUE(preview_content_type_is_allowed("image/heif"));
    EXPECT_TRUE(preview_content_type_is_allowed("video/mp4"));
    // The fallback type is not allowed, so a resource that no rule recognised does not pass this
    // check.
    EXPECT_FALSE(preview_content_type_is_allowed("application/octet-stream"));
}

}  // namespace
}  // namespace kestrova::native_receiver
