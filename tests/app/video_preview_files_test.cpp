// Admitted video files behind the loopback server's token: what is served, with which range, and
// what is refused.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/video_preview_files.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";

struct VideoFilesTest : ::testing::Test {
    kestrova::testing::ScratchFolder scratch;
    fs::path root = fs::canonical(scratch.path());
    fs::path clip = root / "Clips" / "IMG 0001.MOV";
    fs::path other = root / "Clips" / "IMG 0002.mp4";
    AdmittedVideoFiles files;

    VideoFilesTest() {
        fs::create_directories(clip.parent_path());
        std::ofstream(clip) << std::string(1000, 'v');
        std::ofstream(other) << std::string(10, 'o');
    }
    VideoAnswer get(const fs::path& file, std::optional<std::string_view> range = std::nullopt) {
        return answer_video_request(files, TOKEN, video_file_url_path(TOKEN, file), range);
    }
};

TEST_F(VideoFilesTest, AnAdmittedFileIsServedWholeOrByRange) {
    ASSERT_EQ(files.admit(clip), clip);
    EXPECT_EQ(video_file_url_path(TOKEN, clip), std::string("/") + std::string(TOKEN) + (root / "Clips" / "IMG%200001.MOV").string());

    const auto whole = get(clip);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.content_type, "video/quicktime");
    EXPECT_EQ(whole.file, clip);
    EXPECT_EQ((std::pair{whole.start, whole.end}), (std::pair<std::uint64_t, std::uint64_t>{0, 999}));

    struct {
        std::string_view range;
        std::uint64_t start, end;
    } const ranges[] = {{"bytes=100-199", 100, 199}, {"bytes=900-", 900, 999}, {"bytes=-10", 990, 999},
                        {"bytes=990-5000", 990, 999}};
    for (const auto& r : ranges) {
        const auto part = get(clip, r.range);
        EXPECT_EQ(part.status, 206) << r.range;
        EXPECT_EQ((std::pair{part.start, part.end}), (std::pair{r.start, r.end})) << r.range;
        EXPECT_NE(std::ranges::find(part.headers, std::pair<std::string, std::string>{
                                                      "Content-Range", fmt::format("bytes {}-{}/1000", r.start, r.end)}),
                  part.headers.end())
            << r.range;
    }
    const auto beyond = get(clip, "bytes=1000-");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_NE(std::ranges::find(beyond.headers, std::pair<std::string, std::string>{"Content-Range", "bytes */1000"}),
              beyond.headers.end());
    EXPECT_EQ(get(clip, "bytes=0-1,5-6").status, 400);
}

TEST_F(VideoFilesTest, EverythingElseIsRefused) {
    ASSERT_TRUE(files.admit(clip));
    fs::create_directory_symlink(root / "Clips", root / "link");
    EXPECT_EQ(get(other).status, 403);
    EXPECT_EQ(get(root / "nowhere.mov").status, 403);
    EXPECT_EQ(get(root / "link" / "IMG 0002.mp4").status, 403);
    EXPECT_EQ(get("/etc/passwd").status, 403);
    // The admitted file through a link or a dot segment is still that file.
    EXPECT_EQ(get(root / "link" / "IMG 0001.MOV").status, 200);
    EXPECT_EQ(answer_video_request(files, TOKEN, video_file_url_path(TOKEN, clip.parent_path()) + "/../Clips/IMG%200001.MOV",
                                   std::nullopt)
                  .status,
              200);

    for (std::string path : {video_file_url_path("ffffffffffffffffffffffffffffffff", clip), std::string("/"),
                             std::string("/") + std::string(TOKEN), std::string("/") + std::string(TOKEN) + "x/a"}) {
        EXPECT_EQ(answer_video_request(files, TOKEN, path, std::nullopt).status, 404) << path;
    }
    // An admitted file that was removed since.
    fs::remove(clip);
    EXPECT_EQ(get(clip).status, 404);
}

TEST_F(VideoFilesTest, OnlyRegularFilesAreAdmitted) {
    EXPECT_TRUE(files.admit(root / "missing.mov").error().starts_with("unable to admit video file: "));
    EXPECT_EQ(files.admit(root / "Clips").error(), "unable to admit video file: not a regular file");
    EXPECT_FALSE(files.contains(root / "Clips"));
}

}  // namespace
}  // namespace kestrova::app
