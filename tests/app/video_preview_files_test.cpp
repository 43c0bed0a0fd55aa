// Admitted video files behind the loopback server's token: what is served, with which range, and
// what is refused.

#include <sys/stat.h>
#include <unistd.h>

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

// The same token goes into the request path and into the expected value, so a refusal seen through
// get() concerns the file and not the token.
constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";

// The members are initialised in this order, each path from the one before. The root is made
// canonical because admit() is expected to return the path it was given, which would not hold
// below a linked temporary folder.
struct VideoFilesTest : ::testing::Test {
    kestrova::testing::ScratchFolder scratch;
    fs::path root = fs::canonical(scratch.path());
    fs::path clip = root / "Clips" / "IMG 0001.MOV";
    fs::path other = root / "Clips" / "IMG 0002.mp4";
    AdmittedVideoFiles files;

    VideoFilesTest() {
        fs::create_directories(clip.parent_path());
        // The temporary stream closes at the end of the statement, so the full 1000 bytes are on
        // disk before a test asks for them.
        std::ofstream(clip) << std::string(1000, 'v');
        std::ofstream(other) << std::string(10, 'o');
    }
    // Goes through the URL form, so each request also covers the escaping of the space in the
    // names.
    VideoAnswer get(const fs::path& file, std::optional<std::string_view> range = std::nullopt) {
        return answer_video_request(files, TOKEN, video_file_url_path(TOKEN, file), range);
    }
};

TEST_F(VideoFilesTest, AnAdmittedFileIsServedWholeOrByRange) {
    ASSERT_EQ(files.admit(clip), clip);
    // The space becomes %20 while the slashes stay as they are, so the file's absolute path
    // follows the token directly.
    EXPECT_EQ(video_file_url_path(TOKEN, clip), std::string("/") + std::string(TOKEN) + (root / "Clips" / "IMG%200001.MOV").string());

    const auto whole = get(clip);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.content_type, "video/quicktime");
    ASSERT_TRUE(whole.file);
    EXPECT_EQ(whole.file->remaining(), 1000u);
    // The end is inclusive: 1000 bytes end at 999.
    EXPECT_EQ((std::pair{whole.start, whole.end}), (std::pair<std::uint64_t, std::uint64_t>{0, 999}));

    // An open range runs to the last byte, "-10" means the last ten (1000 - 10 = 990), and an end
    // past the file is cut to 999.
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
    // Offset 1000 is the first one past the last byte, so no part can be served; the header gives
    // the size in place of a range.
    const auto beyond = get(clip, "bytes=1000-");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_NE(std::ranges::find(beyond.headers, std::pair<std::string, std::string>{"Content-Range", "bytes */1000"}),
              beyond.headers.end());
    // Several ranges in one request are refused as a bad request, not answered with the first of
    // them.
    EXPECT_EQ(get(clip, "bytes=0-1,5-6").status, 400);
}

// With the right token, a path that was never admitted gets 403 whether or not a file is there.
// 404 is for a wrong token, a path without a file, or an admitted file that is gone.
TEST_F(VideoFilesTest, EverythingElseIsRefused) {
    ASSERT_TRUE(files.admit(clip));
    fs::create_directory_symlink(root / "Clips", root / "link");
    EXPECT_EQ(get(other).status, 403);
    EXPECT_EQ(get(root / "nowhere.mov").status, 403);
    // Reaching a folder through a link admits nothing: the sibling of the admitted file stays
    // refused.
    EXPECT_EQ(get(root / "link" / "IMG 0002.mp4").status, 403);
    EXPECT_EQ(get("/etc/passwd").status, 403);
    // The admitted file through a link or a dot segment is still that file.
    EXPECT_EQ(get(root / "link" / "IMG 0001.MOV").status, 200);
    EXPECT_EQ(answer_video_request(files, TOKEN, video_file_url_path(TOKEN, clip.parent_path()) + "/../Clips/IMG%200001.MOV",
                                   std::nullopt)
                  .status,
              200);

    // The last path starts with the right token but runs on, so the token has to match as a whole
    // segment and not as a prefix.
    for (std::string path : {video_file_url_path("ffffffffffffffffffffffffffffffff", clip), std::string("/"),
                             std::string("/") + std::string(TOKEN), std::string("/") + std::string(TOKEN) + "x/a"}) {
        EXPECT_EQ(answer_video_request(files, TOKEN, path, std::nullopt).status, 404) << path;
    }
    // An admitted file that was removed since.
    fs::remove(clip);
    EXPECT_EQ(get(clip).status, 404);
}

// admit() reports a missing path, a folder and a FIFO as errors, and a refused path does not end
// up among the admitted ones.
TEST_F(VideoFilesTest, OnlyRegularFilesAreAdmitted) {
    EXPECT_TRUE(files.admit(root / "missing.mov").error().starts_with("unable to admit video file: "));
    EXPECT_EQ(files.admit(root / "Clips").error(), "unable to admit video file: not a regular file");
    EXPECT_FALSE(files.contains(root / "Clips"));
    ASSERT_EQ(::mkfifo((root / "pipe.mov").c_str(), 0600), 0);
    EXPECT_EQ(files.admit(root / "pipe.mov").error(), "unable to admit video file: not a regular file");
}

// Whatever takes the admitted name's place afterwards is not the admitted file: each is refused
// (a FIFO without waiting for a writer), and the admitted file itself is served again once back.
TEST_F(VideoFilesTest, OnlyTheAdmittedFileItselfIsServedUnderItsName) {
    // Both names lie outside the clip's folder but on the same file system, so a rename moves the
    // file itself. That is why the clip, once moved back, is still the admitted file.
    const fs::path aside = root / "aside.mov";
    const fs::path staged = root / "staged.mov";
    struct {
        std::string_view name;
        // The lambdas capture nothing, so they convert to plain function pointers. A failed ASSERT
        // inside one leaves only that lambda.
        void (*swap_in)(const fs::path& clip, const fs::path& other, const fs::path& staged);
    } const swaps[] = {
        {"a link to another file",
         [](const fs::path& clip, const fs::path& other, const fs::path&) { fs::create_symlink(other, clip); }},
        {"another file renamed over it",
         [](const fs::path& clip, const fs::path&, const fs::path& staged) {
             // As long as the admitted file, so its size cannot give the replacement away.
             std::ofstream(staged) << std::string(1000, 'x');
             fs::rename(staged, clip);
         }},
        {"a hard link of another file",
         [](const fs::path& clip, const fs::path& other, const fs::path&) { fs::create_hard_link(other, clip); }},
        {"a FIFO", [](const fs::path& clip, const fs::path&, const fs::path&) { ASSERT_EQ(::mkfifo(clip.c_str(), 0600), 0); }},
    };
    ASSERT_TRUE(files.admit(clip));
    for (const auto& swap : swaps) {
        fs::rename(clip, aside);
        swap.swap_in(clip, other, staged);
        EXPECT_EQ(get(clip).status, 403) << swap.name;
        // Removes only the name: the target of the link and the other hard link keep their
        // contents for the next round.
        fs::remove(clip);
        // Most swaps never create this file; removing a missing path is not an error.
        fs::remove(staged);
        fs::rename(aside, clip);
        EXPECT_EQ(get(clip).status, 200) << swap.name;
    }

    // A folder renamed and another put in its place with a file of the same name.
    fs::rename(root / "Clips", root / "Old");
    fs::create_directories(clip.parent_path());
    // Path and length are those of the admitted file, but it is a new file in a new folder.
    std::ofstream(clip) << std::string(1000, 'n');
    EXPECT_EQ(get(clip).status, 403);
}

// The body is read through the descriptor opened for the answer: a file that shrinks after the
// answer was decided ends it short instead of faulting, and the next request sees the new size.
TEST_F(VideoFilesTest, AFileThatShrinksEndsTheAnswerShort) {
    ASSERT_TRUE(files.admit(clip));
    // The range is settled as 100 to 999 here. After the cut to 300 bytes, only 300 - 100 = 200 of
    // those 900 can still be read.
    auto answer = get(clip, "bytes=100-");
    ASSERT_EQ(answer.status, 206);
    fs::resize_file(clip, 300);
    std::string body;
    char buffer[64];
    for (;;) {
        const auto read = answer.file->read(buffer, sizeof buffer);
        // Running out of file early is not a read error: it shows as a read of zero bytes, and
        // cut_short() tells it from a complete answer.
        ASSERT_TRUE(read) << read.error();
        if (*read == 0) break;
        body.append(buffer, *read);
    }
    EXPECT_EQ(body, std::string(200, 'v'));
    EXPECT_TRUE(answer.file->cut_short());

    const auto beyond = get(clip, "bytes=500-");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_NE(std::ranges::find(beyond.headers, std::pair<std::string, std::string>{"Content-Range", "bytes */300"}),
              beyond.headers.end());
}

}  // namespace
}  // namespace kestrova::app
