// Thumbnails of photos and videos made by the tests themselves with the image and video
// libraries: orientation and rotation applied, size bounded, and failures leaving no file.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#if defined(__SANITIZE_ADDRESS__)
// The HEVC encoder that makes the HEIC fixture keeps one buffer, on a thread of its own, for the
// life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

#include "support/scratch_folder.hpp"
#include "thumbnails/media_fixtures.hpp"
#include "thumbnails/thumbnail_writer.hpp"

namespace kestrova::thumbnails {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::ScratchFolder;
using namespace kestrova::testing::media;

// Each test builds its media in the scratch folder, calls the writer, then reads the result back
// from disk, so the checks rest on the file and not only on the returned value.
class ThumbnailWriter : public ::testing::Test {
protected:
    // Runs once before the first test, on one thread, so libvips is already up when the tests use
    // it directly and when several threads call the writer at once.
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("thumbnail_writer_tests"), 0); }

    bool write(const fs::path& source, const fs::path& destination, std::uint32_t max, bool video) {
        return kestrova_write_linux_thumbnail(source.c_str(), destination.c_str(), max, video ? 1 : 0);
    }

    // GoogleTest builds a new fixture object for each test, so no files carry over; the exact
    // folder listings compared below depend on that.
    ScratchFolder scratch;
};

TEST_F(ThumbnailWriter, PhotoIsTurnedUprightByItsOrientationAndBounded) {
    const fs::path sideways = scratch / "sideways.jpg";
    write_photo(sideways, 6);
    {
        // The tag is read back from the fixture first: without orientation 6 in the file, the size
        // checks below would blame the writer for a bad input.
        VipsImage* fixture = vips_image_new_from_file(sideways.c_str(), nullptr);
        ASSERT_NE(fixture, nullptr);
        int orientation = 0;
        EXPECT_EQ(vips_image_get_int(fixture, VIPS_META_ORIENTATION, &orientation), 0);
        EXPECT_EQ(orientation, 6);
        // The caller owns the reference from vips_image_new_from_file. The checks above this line,
        // once the image is open, are EXPECT and not ASSERT, so a failure still reaches the
        // release.
        g_object_unref(fixture);
    }
    const fs::path thumb = scratch / "thumb.jpg";
    ASSERT_TRUE(write(sideways, thumb, 48, false));
    const Picture picture = read_picture(thumb);
    EXPECT_TRUE(picture.jpeg);
    // Orientation 6 turns the picture a quarter clockwise: the red left half comes to the top.
    EXPECT_EQ(picture.width, 24);
    // The bound applies to the longer side after turning: a 2:1 picture becomes 1:2, so 48 falls
    // on the height and the width is 24.
    EXPECT_EQ(picture.height, 48);
    EXPECT_TRUE(reddish(picture.at_top));
    EXPECT_FALSE(reddish(picture.at_left) && reddish(picture.at_top) && picture.width > picture.height);

    // A photo smaller than the bound keeps its size; a second write replaces the first.
    const fs::path upright = scratch / "upright.jpg";
    write_photo(upright, 0);
    ASSERT_TRUE(write(upright, thumb, 500, false));
    const Picture kept = read_picture(thumb);
    EXPECT_EQ(kept.width, WIDTH);
    EXPECT_EQ(kept.height, HEIGHT);
    EXPECT_TRUE(reddish(kept.at_left));
    // The whole listing is compared, so a temporary file left beside the thumbnail fails the test
    // too.
    EXPECT_EQ(entries(scratch.path()), (std::vector<std::string>{"sideways.jpg", "thumb.jpg", "upright.jpg"}));
}

TEST_F(ThumbnailWriter, HeicPhotoIsDecoded) {
    const fs::path heic = scratch / "photo.heic";
    write_photo(heic, 0);
    const fs::path thumb = scratch / "thumb.jpg";
    ASSERT_TRUE(write(heic, thumb, 32, false));
    const Picture picture = read_picture(thumb);
    EXPECT_TRUE(picture.jpeg);
    EXPECT_EQ(picture.width, 32);
    // The bound of 32 falls on the width, and the 2:1 shape gives 32 / 2 = 16.
    EXPECT_EQ(picture.height, 16);
    EXPECT_TRUE(reddish(picture.at_left));
}

TEST_F(ThumbnailWriter, VideoFirstFrameIsScaledAndTurnedByItsDisplayMatrix) {
    const fs::path portrait = scratch / "portrait.mp4";
    const fs::path landscape = scratch / "landscape.mp4";
    write_video(portrait, 90);
    write_video(landscape, 0);

    const fs::path thumb = scratch / "portrait.jpg";
    ASSERT_TRUE(write(portrait, thumb, 48, true));
    const Picture turned = read_picture(thumb);
    EXPECT_TRUE(turned.jpeg);
    EXPECT_EQ(turned.width, 24);
    EXPECT_EQ(turned.height, 48);
    // A quarter turn either way gives 24 by 48; red at the top is what settles the direction.
    EXPECT_TRUE(reddish(turned.at_top));

    const fs::path flat = scratch / "landscape.jpg";
    ASSERT_TRUE(write(landscape, flat, 48, true));
    const Picture plain = read_picture(flat);
    EXPECT_EQ(plain.width, 48);
    EXPECT_EQ(plain.height, 24);
    EXPECT_TRUE(reddish(plain.at_left));

    const fs::path mirror_source = scratch / "mirrored.mp4";
    write_video(mirror_source, 0, true);
    const fs::path mirror = scratch / "mirrored.jpg";
    ASSERT_TRUE(write(mirror_source, mirror, 48, true));
    const Picture mirrored = read_picture(mirror);
    EXPECT_EQ(mirrored.width, 48);
    // Mirroring leaves the size at 48 wide, so only the colour can show it: the red half has left
    // the left side.
    EXPECT_FALSE(reddish(mirrored.at_left));
}

TEST_F(ThumbnailWriter, FailuresGiveFalseAndLeaveNoFile) {
    const fs::path photo = scratch / "photo.jpg";
    const fs::path video = scratch / "clip.mp4";
    write_photo(photo, 0);
    write_video(video, 0);
    std::ofstream(scratch / "corrupt.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE0 not really an image";
    std::ofstream(scratch / "corrupt.mp4", std::ios::binary) << "\0\0\0\x18" "ftypmp42 then nothing useful";
    fs::create_directory(scratch / "folder.jpg");
    // Taken after the last fixture is made, so each case can be held against the same listing; a
    // stray output or partial file would show as a difference.
    const auto before = entries(scratch.path());

    struct Case {
        const char* name;
        fs::path source;
        fs::path destination;
        std::uint32_t max;
        bool video;
    };
    // The rows share out.jpg, which works because no row may leave it behind. In the two rows with
    // a missing destination folder the source is a good one, so the refusal comes from the
    // destination.
    const Case cases[] = {
        {"missing photo", scratch / "missing.jpg", scratch / "out.jpg", 64, false},
        {"missing video", scratch / "missing.mp4", scratch / "out.jpg", 64, true},
        {"corrupt photo", scratch / "corrupt.jpg", scratch / "out.jpg", 64, false},
        {"corrupt video", scratch / "corrupt.mp4", scratch / "out.jpg", 64, true},
        {"a video read as a photo", video, scratch / "out.jpg", 64, false},
        {"a folder as the source", scratch / "folder.jpg", scratch / "out.jpg", 64, false},
        {"destination folder missing", photo, scratch / "none" / "out.jpg", 64, false},
        {"destination folder missing for a video", video, scratch / "none" / "out.jpg", 64, true},
        {"maximum size 0", photo, scratch / "out.jpg", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(write(c.source, c.destination, c.max, c.video)) << c.name;
        EXPECT_EQ(entries(scratch.path()), before) << c.name;
    }

    // A video slower than its budget: false, and an earlier thumbnail stays as it was.
    const fs::path existing = scratch / "existing.jpg";
    std::ofstream(existing, std::ios::binary) << "earlier";
    // Called directly because the fixture's helper has no way to pass a time budget; 0 ms leaves
    // no time for a frame.
    EXPECT_FALSE(write_video_thumbnail(video.c_str(), existing.c_str(), 64, std::chrono::milliseconds(0)));
    EXPECT_FALSE(write(scratch / "corrupt.jpg", existing, 64, false));
    std::ifstream in(existing, std::ios::binary);
    // Read after both failed calls, so one comparison covers the late video and the corrupt photo.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
    // The same clip, destination and bound succeed with the normal budget, which shows that the
    // budget alone made the earlier call fail.
    EXPECT_TRUE(write_video_thumbnail(video.c_str(), existing.c_str(), 64, VIDEO_FRAME_BUDGET));
}

TEST_F(ThumbnailWriter, CallsRunAtOnceOnManyThreads) {
    const fs::path photo = scratch / "photo.jpg";
    const fs::path video = scratch / "clip.mp4";
    write_photo(photo, 6);
    write_video(video, 90);
    // Chars and not bools: vector<bool> packs its elements into shared words, so threads writing
    // neighbouring results would race. The size is set up front, so the elements never move.
    std::vector<char> results(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            const fs::path out = scratch / ("out-" + std::to_string(i) + ".jpg");
            results[i] = write(i % 2 ? video : photo, out, 40, i % 2 == 1);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(results[i]) << i;
        const Picture picture = read_picture(scratch / ("out-" + std::to_string(i) + ".jpg"));
        // Odd indexes take the video and even ones the photo. Both are turned a quarter, so a
        // bound of 40 gives 20 by 40 for either kind.
        EXPECT_EQ(picture.width, 20) << i;
        EXPECT_EQ(picture.height, 40) << i;
    }
}

}  // namespace
}  // namespace kestrova::thumbnails
