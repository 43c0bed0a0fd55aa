// The thumbnail cache with the real helper program beside this test (build/bin), stand-in
// helpers that hang or crash, and the fallback decoder run in this process.

#include "thumbnails/thumbnail_cache.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "platform/process_launcher.hpp"
#include "support/scratch_folder.hpp"
#include "thumbnails/media_fixtures.hpp"
#include "thumbnails/thumbnail_fallback.hpp"
#include "thumbnails/thumbnail_helper.hpp"

namespace kestrova::thumbnails {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::ScratchFolder;
using namespace kestrova::testing::media;

// Success gives the empty text, so comparing with an expected reason also fails when the call
// unexpectedly succeeds.
template <class T>
std::string error_of(const T& result) {
    return result ? std::string() : result.error();
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    // On failure the test is marked failed and goes on with a zeroed struct, so the source has to
    // exist before its key is computed.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// A stand-in helper: a shell script with this body.
ThumbnailHelper script_helper(const fs::path& path, const std::string& body) {
    // The stream is a temporary that closes at the end of this statement. Linux refuses to execute
    // a file that is still open for writing, so the script must be closed before a helper run
    // starts it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    // The limits stay those of the real helper; tests that need a shorter time set it on the
    // returned value.
    ThumbnailHelper helper = default_thumbnail_helper();
    helper.program = path;
    return helper;
}

// The cache's thumbnails and temporary files, without its failure records.
std::vector<std::string> made_entries(const fs::path& folder) {
    std::vector<std::string> names = entries(folder);
    // A failed request may leave such a record behind, and it would upset checks that no thumbnail
    // or temporary file remains.
    std::erase_if(names, [](const std::string& name) { return name.ends_with(".failed"); });
    return names;
}

// Each test gets its own scratch folder, so neither thumbnails nor failure records pass from one
// test to another. The cache folder is named here but not made: ensure_cached_thumbnail has to
// create it with its parents.
class ThumbnailCache : public ::testing::Test {
protected:
    // The fixtures and picture readers call libvips in this process, so it is initialised once
    // before the first test of the suite.
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("thumbnail_cache_tests"), 0); }

    // The cache file of a source at a size, in the scratch cache folder.
    fs::path cache_file_for(const fs::path& source, std::uint32_t size, bool video) {
        // The key takes in the size and modification time the source has now. After a change to
        // the source this returns another path, so a path taken earlier stands for the earlier
        // content.
        return cache / (thumbnail_cache_key(source, stat_of(source), size, video) + ".jpg");
    }

    // Declared before `cache`, whose initialiser uses it.
    ScratchFolder scratch;
    fs::path cache = scratch / "root" / ".kestrova-cache" / "thumbnails";
};

TEST(ThumbnailCandidates, ByMediaTypeElseByExtension) {
    // The table also shows that case and surrounding spaces in the type do not matter, and that a
    // byte which is not valid UTF-8 does no harm in the stem but keeps an extension from matching.
    const struct {
        std::optional<std::string> media_type;
        const char* path;
        bool candidate;
        bool video;
    } cases[] = {
        {"image/HEIC", "/b/IMG_1.bin", true, false},
        {"  Photo ", "/b/x", true, false},
        {"video/quicktime", "/b/clip", true, true},
        {"VIDEO/MP4", "/b/clip.txt", true, true},
        {std::nullopt, "/b/IMG_1.HEIC", true, false},
        {std::nullopt, "/b/IMG_1.jpeg", true, false},
        {std::nullopt, "/b/scan.Tiff", true, false},
        {std::nullopt, "/b/raw.CR3", true, false},
        {std::nullopt, "/b/clip.MOV", true, true},
        {std::nullopt, "/b/clip.m4v", true, true},
        {std::nullopt, "/b/notes.txt", false, false},
        {std::nullopt, "/b/no-extension", false, false},
        {"application/pdf", "/b/scan.pdf", false, false},
        // The type decides first; an extension can still make it a candidate.
        {"application/octet-stream", "/b/IMG_1.png", true, false},
        {"text/plain", "/b/clip.mp4", true, true},
        {std::nullopt, "/b/caf\xE9.jpg", true, false},
        {std::nullopt, "/b/x.\xE9pg", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_thumbnail_candidate(c.media_type, c.path), c.candidate) << c.path;
        EXPECT_EQ(is_video_thumbnail_candidate(c.media_type, c.path), c.video) << c.path;
    }
}

TEST(ThumbnailCacheKey, DigestOfTheDocumentedBytes) {
    struct stat st {};
    // Five different bytes, so a wrong byte order or a size cut to 32 bits would change the
    // digest.
    st.st_size = 0x0102030405;
    st.st_mtim.tv_sec = 1'700'000'000;
    st.st_mtim.tv_nsec = 123'456'789;
    std::string bytes = "oriented-media-thumbnail-v2";
    // Numbers go in with the lowest byte first: 320 is 0x140, so 40 01 00 00. The explicit lengths
    // are needed because a string made from a plain literal would end at its first zero byte.
    bytes += std::string("\x40\x01\x00\x00", 4);                  // 320
    bytes += std::string("\x01", 1);                              // video
    bytes += "/b/caf\xEF\xBF\xBD.mov";                            // the path, invalid byte replaced
    bytes += std::string("\x05\x04\x03\x02\x01\x00\x00\x00", 8);  // size
    // 1,700,000,000 is 0x6553F100, written as eight bytes, while the nanoseconds below take four.
    bytes += std::string("\x00\xF1\x53\x65\x00\x00\x00\x00", 8);  // seconds
    bytes += std::string("\x15\xCD\x5B\x07", 4);                  // nanoseconds
    const std::string key = thumbnail_cache_key("/b/caf\xE9.mov", st, 320, true);
    EXPECT_EQ(key, sha256_hex(bytes));
    EXPECT_EQ(key.size(), 64u);

    // Each part makes its own entry; a time before the epoch counts as 0.
    EXPECT_NE(thumbnail_cache_key("/b/caf\xE9.mov", st, 1600, true), key);
    EXPECT_NE(thumbnail_cache_key("/b/caf\xE9.mov", st, 320, false), key);
    EXPECT_NE(thumbnail_cache_key("/b/other.mov", st, 320, true), key);
    struct stat touched = st;
    // A single nanosecond is enough for a new entry, so a file rewritten within the same second is
    // not served its old thumbnail.
    touched.st_mtim.tv_nsec += 1;
    EXPECT_NE(thumbnail_cache_key("/b/caf\xE9.mov", touched, 320, true), key);
    struct stat early = st;
    // `early` keeps its 123,456,789 nanoseconds while `epoch` has none. Equal keys therefore show
    // that a negative time drops the nanoseconds as well as the seconds.
    early.st_mtim.tv_sec = -5;
    struct stat epoch = st;
    epoch.st_mtim.tv_sec = 0;
    epoch.st_mtim.tv_nsec = 0;
    EXPECT_EQ(thumbnail_cache_key("/b/a.mov", early, 320, true), thumbnail_cache_key("/b/a.mov", epoch, 320, true));
}

TEST_F(ThumbnailCache, PhotosAndVideosAreMadeUprightAndThenServedFromTheCache) {
    struct Case {
        const char* name;
        int orientation;  // photos: EXIF; videos: the rotation of the display matrix
        bool video;
        std::uint32_t size;
        // The expected size is that of the upright picture. Orientation 6 turns 640 × 320 into 320
        // × 640, and fitting that into 320 gives 160 × 320; without a turn it is 320 × 160.
        int width;
        int height;
    };
    // 640 × 320 sources: larger than a tile, smaller than an opened photo.
    const Case cases[] = {
        {"sideways.jpg", 6, false, 320, 160, 320},
        {"photo.heic", 0, false, 320, 320, 160},
        {"sideways.png", 6, false, 320, 160, 320},
        {"portrait.mp4", 90, true, 320, 160, 320},
        {"clip.mov", 0, true, 320, 320, 160},
        {"expanded.jpg", 0, false, 1600, 640, 320},  // the writer only ever makes photos smaller
    };
    for (const auto& c : cases) {
        const fs::path source = scratch / c.name;
        if (c.video) {
            write_video(source, c.orientation, false, 640, 320);
        } else {
            write_photo(source, c.orientation, 640, 320);
        }
        // Computed after the source is written, since the key needs its stat.
        const fs::path file = cache_file_for(source, c.size, c.video);
        ASSERT_TRUE(ensure_cached_thumbnail(source, file, c.size, c.video)) << c.name;
        const Picture picture = read_picture(file);
        // The thumbnail is a JPEG whatever the source was: PNG, HEIC or video.
        EXPECT_TRUE(picture.jpeg) << c.name;
        EXPECT_EQ(picture.width, c.width) << c.name;
        EXPECT_EQ(picture.height, c.height) << c.name;
        // Upright: the red half ends on the left of a wide picture, at the top of a tall one.
        EXPECT_TRUE(reddish(c.width > c.height ? picture.at_left : picture.at_top)) << c.name;
    }
    EXPECT_EQ(entries(cache).size(), std::size(cases)) << "only the cache files, no temporary file";

    // A hit reads nothing of the source and starts no helper: one that cannot start serves too.
    ThumbnailHelper absent = default_thumbnail_helper();
    absent.program = scratch / "no-such-helper";
    const fs::path sideways = cache_file_for(scratch / "sideways.jpg", 320, false);
    const std::string before = file_bytes(sideways);
    EXPECT_TRUE(ensure_cached_thumbnail(scratch / "sideways.jpg", sideways, 320, false, absent));
    EXPECT_EQ(file_bytes(sideways), before);

    // An empty file left behind is no hit: it is made again.
    std::ofstream(sideways, std::ios::trunc);
    // The failed start is the evidence here: a served cache file would have given success, as it
    // did just above with the same helper.
    EXPECT_EQ(error_of(ensure_cached_thumbnail(scratch / "sideways.jpg", sideways, 320, false, absent)),
              "unable to decode image resource: the thumbnail helper could not start: "
              "No such file or directory (os error 2)");
    // The same cache file can be made now, so the failed start left no record that would answer in
    // its place.
    ASSERT_TRUE(ensure_cached_thumbnail(scratch / "sideways.jpg", sideways, 320, false));
    EXPECT_EQ(read_picture(sideways).height, 320);
}

TEST_F(ThumbnailCache, FallbackDecoderMakesWhatTheWriterCannotAndFailuresGiveReasons) {
    // libvips reads BMP only through a loader blocked for untrusted input.
    write_bmp(scratch / "scan.bmp");
    const fs::path bmp = cache_file_for(scratch / "scan.bmp", 320, false);
    ASSERT_TRUE(ensure_cached_thumbnail(scratch / "scan.bmp", bmp, 320, false));
    const Picture enlarged = read_picture(bmp);
    // The fallback scales up as well as down: the 64 × 32 source becomes 320 × 160, while the
    // photo writer leaves small pictures at their size.
    EXPECT_EQ(enlarged.width, 320);
    EXPECT_EQ(enlarged.height, 160);
    EXPECT_TRUE(reddish(enlarged.at_left));

    // The first bytes are those of a JPEG, so the format is recognised and the failure comes from
    // decoding. The plain text in notes.jpg has no such start and fails one step earlier, at
    // detection.
    std::ofstream(scratch / "damaged.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE0 not really an image";
    std::ofstream(scratch / "damaged.mov", std::ios::binary) << "\0\0\0\x18" "ftypqt   then nothing useful";
    std::ofstream(scratch / "notes.jpg") << "plain text, no picture at all, only words and more words";
    // A working video, but the table asks for it as a photo: the fallback then names the container
    // formats it found instead of decoding a frame.
    write_video(scratch / "clip.mp4", 0);
    const struct {
        const char* name;
        bool video;
        const char* reason;
    } cases[] = {
        {"damaged.mov", true, "Linux could not decode this media thumbnail"},
        {"damaged.jpg", false, "unable to decode image resource: "},
        {"notes.jpg", false, "unable to detect image format: "},
        {"clip.mp4", false, "thumbnail format is not supported by the bundled decoder: mov,mp4,m4a,3gp,3g2,mj2"},
        {"missing.jpg", false, "unable to open image resource: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const fs::path source = scratch / c.name;
        // Named after the source instead of by key, because missing.jpg has no stat to make a key
        // from. ensure_cached_thumbnail takes the cache path as it is given.
        const fs::path file = cache / (std::string(c.name) + ".jpg");
        const std::string reason = error_of(ensure_cached_thumbnail(source, file, 320, c.video));
        // Only the start is compared, since several reasons go on with the decoder's own words. An
        // unexpected success gives an empty reason and fails here too.
        EXPECT_TRUE(reason.starts_with(c.reason)) << c.name << ": " << reason;
        EXPECT_FALSE(fs::exists(file)) << c.name;
    }
    EXPECT_EQ(made_entries(cache), std::vector<std::string>{bmp.filename().string()}) << "temporary files are removed";

    // The length 10 keeps the zero byte and what follows it; passed on as a C string, the path
    // would end at "/b/a" and name another file.
    EXPECT_EQ(error_of(ensure_cached_thumbnail(std::string("/b/a\0b.jpg", 10), cache / "nul.jpg", 320, false)),
              "file name contained an unexpected NUL byte");
    // scan.bmp is a regular file, so no folder can be made below it.
    EXPECT_TRUE(error_of(ensure_cached_thumbnail(scratch / "scan.bmp", scratch / "scan.bmp" / "x" / "y.jpg", 320, false))
                    .starts_with("unable to create thumbnail cache folder: "));
}

TEST_F(ThumbnailCache, FilesWithoutPictureDataGetAReasonFromTheHelperNotASignal) {
    std::ofstream(scratch / "empty.jpg", std::ios::binary).flush();
    {
        std::ofstream(scratch / "zeros.jpg", std::ios::binary).flush();
    }
    // 3 GiB in length, far more than a helper should need to read before it gives up.
    fs::resize_file(scratch / "zeros.jpg", 3ULL << 30);  // sparse: nothing is written
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"empty.jpg", "unable to decode image resource: the file is empty"},
        {"zeros.jpg", "unable to decode image resource: the file holds no picture data"},
    };
    const ThumbnailHelper helper = default_thumbnail_helper();
    for (const auto& c : cases) {
        // Both modes are run directly first, because the cache hands on just a reason and would
        // hide whether the helper exited or was killed. The request through the cache follows
        // below.
        for (const std::string mode : {"photo", "fallback"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            // The helper's arguments in order: mode, longest side, address space in bytes, source,
            // destination.
            const auto run = platform::run_program_captured(
                {helper.program.string(), mode, "320", std::to_string(helper.address_space_bytes),
                 (scratch / c.name).string(), (cache / "out.jpg").string()},
                helper.time_limit);
            ASSERT_TRUE(run) << run.error();
            EXPECT_TRUE(run->exited) << "signal " << run->signal;
            EXPECT_EQ(run->exit_status, HELPER_EXIT_FAILED);
            // The helper prints its reason as one line on standard output; the cache returns the
            // same text without the newline, as the comparison after this loop shows.
            EXPECT_EQ(run->standard_output, std::string(c.reason) + "\n");
        }
        const fs::path file = cache_file_for(scratch / c.name, 320, false);
        EXPECT_EQ(error_of(ensure_cached_thumbnail(scratch / c.name, file, 320, false)), c.reason);
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(ThumbnailCache, PictureBeyondThePixelLimitIsRefusedFromItsHeader) {
    // 30,000 × 30,000 is 900 million pixels, claimed by a file of well under a hundred bytes of
    // picture data.
    write_png_claiming(scratch / "bomb.png", 30000, 30000);
    const fs::path file = cache / "bomb.jpg";
    const auto started = std::chrono::steady_clock::now();
    const std::string reason = error_of(ensure_cached_thumbnail(scratch / "bomb.png", file, 320, false));
    EXPECT_TRUE(reason.starts_with("unable to decode image resource: ")) << reason;
    EXPECT_FALSE(fs::exists(file));
    // Refused from the header, not after decoding 900 megapixels (which takes seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - started, THUMBNAIL_HELPER_TIME_LIMIT);

    // At the limit the header passes: the writer decodes what data there is.
    write_png_claiming(scratch / "large.png", 16384, 16384);
    // 16,384 × 16,384 is 268,435,456 pixels. The data holds just 16 bytes for them, and the
    // missing rest must not make the writer fail.
    EXPECT_TRUE(ensure_cached_thumbnail(scratch / "large.png", cache / "large.jpg", 320, false));
    EXPECT_EQ(read_picture(cache / "large.jpg").width, 320);
}

TEST_F(ThumbnailCache, HelperThatHangsCrashesOrRunsOutOfMemoryGivesAReason) {
    write_photo(scratch / "photo.jpg", 0);

    // `exec` turns the shell into the sleep, so the recorded process id is that of the sleeping
    // process itself. Without it, killing the shell would leave the sleep running, and the checks
    // below would not notice.
    ThumbnailHelper hanging = script_helper(scratch / "hang.sh", "echo $$ >> \"$(dirname \"$0\")/pids\"\nexec sleep 30");
    hanging.time_limit = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    // Each case in this test uses a cache file of its own (a.jpg, b.jpg and so on), so a failure
    // kept for one cannot answer the next.
    EXPECT_EQ(error_of(ensure_cached_thumbnail(scratch / "photo.jpg", cache / "a.jpg", 320, false, hanging)),
              "unable to decode image resource: the thumbnail helper did not finish within 300 ms");
    // Two runs of 300 ms take about 0.6 seconds; waiting for even one sleep would take 30.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Both runs (writer and fallback) were killed and reaped.
    std::ifstream pids(scratch / "pids");
    int count = 0;
    for (pid_t pid; pids >> pid; ++count) {
        // Signal 0 sends nothing and just asks whether the process exists. A killed child that
        // nobody has waited for would still be found, so ESRCH shows that it was reaped too.
        EXPECT_EQ(::kill(pid, 0), -1) << pid;
        EXPECT_EQ(errno, ESRCH) << pid;
    }
    // Guards the loop above, which would pass without checking anything if the file of process ids
    // were absent or empty.
    EXPECT_EQ(count, 2);

    // The writer killed for time, then a fallback that runs out of memory: the time-out is said.
    ThumbnailHelper slow_writer = script_helper(
        scratch / "slow.sh", "if [ \"$1\" = photo ]; then exec sleep 30; fi\necho 'unable to decode image resource: "
                             "Cannot allocate memory (os error 12)'\nexit 1");
    // The limit holds for each run separately: the photo run reaches it, the fallback run exits at
    // once with its own reason.
    slow_writer.time_limit = std::chrono::milliseconds(300);
    EXPECT_EQ(error_of(ensure_cached_thumbnail(scratch / "photo.jpg", cache / "e.jpg", 320, false, slow_writer)),
              "unable to decode image resource: the thumbnail helper did not finish within 300 ms");

    const ThumbnailHelper crashing = script_helper(scratch / "crash.sh", "kill -SEGV $$");
    EXPECT_EQ(error_of(ensure_cached_thumbnail(scratch / "photo.jpg", cache / "b.jpg", 320, false, crashing)),
              "unable to decode image resource: the thumbnail helper stopped on signal 11");
    // The same crash on a video gives the general text for media that could not be decoded,
    // without the signal number.
    EXPECT_EQ(error_of(ensure_cached_thumbnail(scratch / "photo.jpg", cache / "c.jpg", 320, true, crashing)),
              std::string(THUMBNAIL_NOT_DECODED));

    // The real helper with an address space too small to decode in: its allocations fail, and it
    // aborts or hangs; either way no thumbnail, a reason.
    ThumbnailHelper starved = default_thumbnail_helper();
    // 24 MiB.
    starved.address_space_bytes = 24ULL << 20;
    // Keeps the test short in the case where the helper hangs.
    starved.time_limit = std::chrono::seconds(2);
    EXPECT_FALSE(ensure_cached_thumbnail(scratch / "photo.jpg", cache / "d.jpg", 320, false, starved));
    // Looks past failure records, which the requests above may leave; no thumbnail and no
    // temporary file may remain.
    EXPECT_TRUE(made_entries(cache).empty());
}

TEST_F(ThumbnailCache, AFailureIsAnsweredFromTheCacheUntilTheFileChanges) {
    std::ofstream(scratch / "broken.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE0 broken";
    // Each start adds one line with its mode to `runs` beside the script, so the number of lines
    // is the number of helper starts.
    const ThumbnailHelper counting = script_helper(
        scratch / "count.sh", "echo \"$1\" >> \"$(dirname \"$0\")/runs\"\necho 'unable to decode image resource: broken'\nexit 1");
    const auto runs = [&] {
        std::ifstream in(scratch / "runs");
        int count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    };
    const fs::path first = cache_file_for(scratch / "broken.jpg", 320, false);
    for (int request = 0; request < 3; ++request) {
        EXPECT_EQ(error_of(ensure_cached_thumbnail(scratch / "broken.jpg", first, 320, false, counting)),
                  "unable to decode image resource: broken");
    }
    // Without the kept failure, three requests would start six helpers.
    EXPECT_EQ(runs(), 2);  // the writer and the fallback, once

    // Changed: another key, and the helper runs again.
    std::ofstream(scratch / "broken.jpg", std::ios::binary | std::ios::app) << "more";
    // The four added bytes change the size from 11 to 15, so the key differs even if both writes
    // get the same modification time.
    const fs::path changed = cache_file_for(scratch / "broken.jpg", 320, false);
    ASSERT_NE(changed, first);
    EXPECT_FALSE(ensure_cached_thumbnail(scratch / "broken.jpg", changed, 320, false, counting));
    // Two starts from before and two for the new content.
    EXPECT_EQ(runs(), 4);

    // A helper that could not start says nothing of the file: not kept.
    ThumbnailHelper absent = default_thumbnail_helper();
    absent.program = scratch / "no-such-helper";
    write_photo(scratch / "photo.jpg", 0);
    const fs::path photo = cache_file_for(scratch / "photo.jpg", 320, false);
    // The request after this one uses the same source and cache file with the real helper; a kept
    // failure would make it fail as well.
    EXPECT_FALSE(ensure_cached_thumbnail(scratch / "photo.jpg", photo, 320, false, absent));
    EXPECT_TRUE(ensure_cached_thumbnail(scratch / "photo.jpg", photo, 320, false));
}

TEST_F(ThumbnailCache, FallbackScalesTurnsAndReportsEachStep) {
    // In this process, as the helper runs it.
    const fs::path sideways = scratch / "sideways.jpg";
    write_photo(sideways, 6);
    const fs::path out = scratch / "out.jpg";
    // Called directly, so the reasons checked below are the decoder's own, with no helper process
    // or cache between.
    ASSERT_TRUE(write_fallback_thumbnail(sideways.c_str(), out.c_str(), 100));
    const Picture turned = read_picture(out);
    // Turned, the 64 × 32 photo is 32 × 64; a longest side of 100 gives 32 × 100 / 64 = 50 across.
    EXPECT_EQ(turned.width, 50);
    EXPECT_EQ(turned.height, 100);
    EXPECT_TRUE(reddish(turned.at_top));

    // An existing destination is truncated, never followed when it is a link.
    std::ofstream(scratch / "target.txt") << "keep";
    fs::create_symlink(scratch / "target.txt", scratch / "link.jpg");
    EXPECT_TRUE(error_of(write_fallback_thumbnail(sideways.c_str(), (scratch / "link.jpg").c_str(), 100))
                    .starts_with("unable to create thumbnail cache file: "));
    // The reason alone would not show that the link's target was left untouched before the call
    // gave up.
    EXPECT_EQ(file_bytes(scratch / "target.txt"), "keep");
    // The folder "none" does not exist: the fallback makes no folders, that is the part of
    // ensure_cached_thumbnail.
    EXPECT_TRUE(error_of(write_fallback_thumbnail(sideways.c_str(), (scratch / "none" / "out.jpg").c_str(), 100))
                    .starts_with("unable to create thumbnail cache file: "));
    // The source is the scratch folder itself. A folder can be opened for reading, so the refusal
    // has to come from a check of the file type, as the reason says.
    EXPECT_EQ(error_of(write_fallback_thumbnail(scratch.path().c_str(), out.c_str(), 100)),
              "unable to open image resource: not a regular file");
}

}  // namespace
}  // namespace kestrova::thumbnails
