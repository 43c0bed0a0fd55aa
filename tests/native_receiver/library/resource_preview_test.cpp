// The preview route: whole files and single byte ranges of verified media, the headers every
// answer carries, and each refusal of a file that is no longer the verified one.

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "native_receiver/library/served_file_fixtures.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
namespace fs = std::filesystem;

using Preview = ServedFileTest;

constexpr const char* PREVIEW = "/api/v1/library/resources/r-1/preview";

TEST_F(Preview, RangesOfAThousandByteFile) {
    const std::string bytes = bytes_of(1000);
    add_verified("r-1", "upload-1", bytes);
    const struct {
        std::optional<std::string> range;
        int status;
        std::optional<std::string> content_range;
        std::size_t first;
        std::size_t count;
    } cases[] = {
        {std::nullopt, 200, std::nullopt, 0, 1000},
        {"  ", 200, std::nullopt, 0, 1000},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-2000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=500-99999", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("(no header)"));
        const Sent sent = get(PREVIEW, PHONE_TOKEN, c.range);
        EXPECT_EQ(sent.status, c.status);
        EXPECT_EQ(sent.header("Content-Range"), c.content_range);
        EXPECT_EQ(sent.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(sent.header("Content-Length"), std::to_string(c.count));
        EXPECT_EQ(sent.body, bytes.substr(c.first, c.count));
        EXPECT_FALSE(sent.write_error);
    }
}

TEST_F(Preview, PartialAnswerCarriesItsHeadersInOrder) {
    add_verified("r-1", "upload-1", bytes_of(1000), "clip.mov", "video/quicktime");
    const Sent sent = get(PREVIEW, PHONE_TOKEN, "bytes=0-1");
    ASSERT_EQ(sent.status, 206);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Type", "video/quicktime"}, {"Content-Length", "2"},
        {"Cache-Control", "no-store"},       {"Connection", "keep-alive"},
        {"Accept-Ranges", "bytes"},          {"X-Content-Type-Options", "nosniff"},
        {"Content-Disposition", "inline"},   {"Content-Range", "bytes 0-1/1000"},
    };
    EXPECT_EQ(sent.headers, expected);
    EXPECT_EQ(get(PREVIEW).header("Content-Range"), std::nullopt);
}

TEST_F(Preview, MalformedRangesAreRefused) {
    add_verified("r-1", "upload-1", bytes_of(1000));
    const struct {
        const char* range;
        int status;
        const char* error;
    } cases[] = {
        {"bytes=1000-", 416, "range start is outside the resource"},
        {"bytes=0-1,5-9", 400, "multiple ranges are not supported"},
        {"items=0-1", 400, "unsupported range header"},
        {"bytes=9-2", 400, "range end is before range start"},
    };
    for (const auto& c : cases) {
        const Sent sent = get(PREVIEW, PHONE_TOKEN, c.range);
        EXPECT_EQ(sent.status, c.status) << c.range;
        EXPECT_EQ(sent.error(), c.error) << c.range;
        EXPECT_EQ(sent.header("Accept-Ranges"), std::nullopt);
    }
}

TEST_F(Preview, RefusesFilesThatAreNoLongerTheVerifiedOnes) {
    const fs::path outside = root().parent_path() / fmt::format("{}-outside.jpg", root().filename().string());
    place_file(outside, bytes_of(100));
    struct Case {
        const char* name;
        std::function<void(NativeResource&)> change;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"not verified", [](NativeResource& r) { r.status = "uploading"; }, 403, "resource is not verified yet"},
        {"no final path", [](NativeResource& r) { r.final_path.reset(); }, 404, "final resource file is missing"},
        {"empty final path", [](NativeResource& r) { r.final_path = ""; }, 404, "final resource file is missing"},
        {"file gone", [](NativeResource& r) { fs::remove(*r.final_path); }, 404, "final resource file is unavailable"},
        {"link outside",
         [&](NativeResource& r) {
             fs::remove(*r.final_path);
             fs::create_symlink(outside, *r.final_path);
         },
         403, "resource is outside the backup space"},
        {"the root itself", [&](NativeResource& r) { r.final_path = root().string(); }, 403,
         "resource is outside the backup space"},
        {"a folder",
         [&](NativeResource& r) {
             fs::remove(*r.final_path);
             fs::create_directory(*r.final_path);
         },
         404, "resource is not a regular file"},
        {"grew by one", [](NativeResource& r) { std::ofstream(*r.final_path, std::ios::app) << 'x'; }, 403,
         "resource size no longer matches the verified backup"},
        {"shrank by one", [](NativeResource& r) { fs::resize_file(*r.final_path, 99); }, 403,
         "resource size no longer matches the verified backup"},
        {"not previewable",
         [](NativeResource& r) {
             r.media_type = "image/dng";
             r.filename = "IMG_0001.dng";
         },
         403, "resource media type is not previewable"},
        {"opaque resource", [](NativeResource& r) { r.resource_type = " Opaque_PH_Resource_7"; }, 403,
         "resource media type is not previewable"},
        {"upload gone", [](NativeResource& r) { r.upload_id = "upload-9"; }, 404, "upload not found"},
        {"another phone's", [](NativeResource& r) { r.upload_id = "upload-2"; }, 403,
         "resource does not belong to paired device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeResource& resource = add_verified("r-1", "upload-1", bytes_of(100));
        c.change(resource);
        const Sent sent = get(PREVIEW);
        EXPECT_EQ(sent.status, c.status);
        EXPECT_EQ(sent.error(), c.error);
        EXPECT_EQ(sent.json().size(), 1u);  // no error code
        std::error_code ec;
        fs::remove_all(root() / "2024", ec);
    }
    EXPECT_EQ(get("/api/v1/library/resources/r-none/preview").error(), "resource not found");
    EXPECT_EQ(get(PREVIEW, std::nullopt).status, 401);
    fs::remove(outside);
}

TEST_F(Preview, ImportedMediaAreShownToEveryPairedPhone) {
    {
        auto held = locked();
        held->uploads.emplace("legacy-import", upload("legacy-import", "legacy-import"));
    }
    const std::string bytes = bytes_of(300);
    add_verified("r-1", "legacy-import", bytes, "found.heic", "image/heic");
    for (const auto token : {PHONE_TOKEN, OTHER_PHONE_TOKEN}) {
        const Sent sent = get(PREVIEW, token);
        EXPECT_EQ(sent.status, 200);
        EXPECT_EQ(sent.header("Content-Type"), "image/heic");
        EXPECT_EQ(sent.body, bytes);
    }
}

TEST_F(Preview, UnreadableFileIsAServerErrorBeforeAnyByteIsSent) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    NativeResource& resource = add_verified("r-1", "upload-1", bytes_of(100));
    fs::permissions(*resource.final_path, fs::perms::none);
    const Sent sent = get(PREVIEW);
    EXPECT_EQ(sent.status, 500);
    EXPECT_EQ(sent.error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kestrova::native_receiver
