// The thumbnail command on the files a phone uploaded to a running space receiver, the reasons
// it answers, and a picture bomb that never reaches this process's memory.

#include "desktop/library/resource_thumbnail.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/library/library_fixture.hpp"
#include "thumbnails/thumbnail_cache_prune.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The HEVC encoder that makes the HEIC fixture keeps one buffer, on a thread of its own, for the
// life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::LibraryTest;
using namespace testing::media;

// Serves both as the expected start of an answer and, by its length, as the point where the base64
// text begins.
constexpr std::string_view DATA_URL_PREFIX = "data:image/jpeg;base64,";

// Collects six bits per character and writes a byte whenever eight are ready. For "TWE=" the
// values 19, 22 and 4 give 18 bits: two bytes, "Ma", and two spare bits that are dropped at the
// end.
std::string base64_decoded(std::string_view text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        // Skips every character outside the alphabet, not just the equals sign, so malformed text
        // isn't reported here; it shows up when the picture is read.
        if (value < 0) continue;  // padding
        // Old bits are never cleared. They shift off the top, which is well defined for an
        // unsigned value, and the mask below keeps just the eight bits wanted.
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            // What remains is the number of bits not yet written, so the shift on the next line
            // brings the oldest eight down to the bottom.
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// The peak resident memory of this process since the last reset, in KiB.
long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The number is followed by a unit; stol skips the blanks before it and stops at the first
        // character that isn't a digit.
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    // Reached when the file can't be read or has no such line. The caller asserts a positive
    // value, so this fails the test instead of passing as a small reading.
    return -1;
}

// On Linux, writing 5 to this file sets the peak back to the current resident size. The temporary
// stream is closed at the end of the statement, so the reset has happened when the function
// returns.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Starts each test with a paired phone whose media have already been uploaded.
class ResourceThumbnailTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // A fatal assertion in the base set-up only leaves that function, so this has to be
        // checked here. Without it the upload would run with no receiver or no paired phone.
        if (!HasFatalFailure()) upload_media();
    }

    // Calls the command with the fixture's session and the default helper. Tests that need another
    // helper call the command directly.
    Result<ResourceThumbnailResult> thumbnail(std::string_view id, std::string_view final_path,
                                              std::optional<std::string> media_type = std::nullopt,
                                              std::optional<bool> expanded = std::nullopt) {
        return receiver_resource_thumbnail(id, final_path, media_type, expanded, session);
    }

    // For cases where the command succeeds but has no picture to give. If the command fails
    // instead, the failure is recorded and nothing is returned, so the caller's comparison with a
    // reason fails as well.
    std::optional<std::string> reason_for(const fs::path& path, std::optional<std::string> media_type = std::nullopt) {
        auto answer = thumbnail("r-x", path.string(), media_type);
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return std::nullopt;
        EXPECT_EQ(answer->data_url, std::nullopt) << path;
        return answer->reason;
    }

    // The cache is located from the space folder, so each space has its own.
    fs::path cache_folder() const { return thumbnails::thumbnail_cache_folder(space_folder()); }
};

// Takes each file through the normal and the expanded size, counts the cache entries, then shows
// that a cached answer needs no helper while a changed file does.
TEST_F(ResourceThumbnailTest, EachUploadedFileGetsAnUprightJpegWithinTheSizeAndIsThenCached) {
    for (const auto& media : testing::phone_media()) {
        const nlohmann::json entry = entry_of(media.resource_id);
        const std::string final_path = entry["final_path"];
        auto answer = thumbnail(media.resource_id, final_path, entry["media_type"].get<std::string>());
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->resource_id, media.resource_id);
        // Fatal because the lines below read the data URL; the reason is printed to show why there
        // was no picture.
        ASSERT_TRUE(answer->data_url) << media.resource_id << ": " << answer->reason.value_or("");
        EXPECT_EQ(answer->reason, std::nullopt);
        ASSERT_TRUE(answer->data_url->starts_with(DATA_URL_PREFIX));
        const Picture picture = read_picture_bytes(base64_decoded(answer->data_url->substr(DATA_URL_PREFIX.size())));
        EXPECT_TRUE(picture.jpeg) << media.resource_id;
        // The longer side must be exactly 320, whichever way the picture stands. The shorter side
        // is left to the proportions.
        EXPECT_EQ(std::max(picture.width, picture.height), 320) << media.resource_id;
        EXPECT_EQ(picture.height > picture.width, media.upright_is_tall) << media.resource_id;
        // The dimensions can't tell an upright picture from one turned by 180 degrees, so the
        // colour at one edge is checked too: the top of a tall picture, the left of a wide one.
        EXPECT_TRUE(reddish(media.upright_is_tall ? picture.at_top : picture.at_left)) << media.resource_id;

        // Expanded: a photo at up to 1600 pixels (never enlarged), a video at 320 as before.
        auto expanded = thumbnail(media.resource_id, final_path, entry["media_type"].get<std::string>(), true);
        ASSERT_TRUE(expanded && expanded->data_url) << media.resource_id;
        if (media.resource_type == "video") {
            // The whole data URLs are equal, so asking for the expanded size changes nothing for a
            // video.
            EXPECT_EQ(expanded->data_url, answer->data_url) << media.resource_id;
        } else {
            const Picture large = read_picture_bytes(base64_decoded(expanded->data_url->substr(DATA_URL_PREFIX.size())));
            // The expected side is the width of the fixture's own pictures, not the 1600 limit.
            EXPECT_EQ(std::max(large.width, large.height), testing::MEDIA_WIDTH) << media.resource_id;
        }
    }
    // One entry per file at 320, one more per photo at 1600, the prune's marker.
    EXPECT_EQ(entries(cache_folder()).size(), 5u + 3u + 1u);

    // A second answer comes from the cache: no helper process is started for it.
    thumbnails::ThumbnailHelper absent = thumbnails::default_thumbnail_helper();
    // Nothing creates this file, so any attempt to start the helper has to fail. A picture in the
    // answer can then only come from the cache.
    absent.program = scratch / "no-such-helper";
    const nlohmann::json heic = entry_of("r-heic");
    // Uses the normal size, like the call with the absent helper, so both ask for the same cache
    // entry.
    auto first = thumbnail("r-heic", heic["final_path"].get<std::string>(), "image/heic");
    auto cached = receiver_resource_thumbnail("r-heic", heic["final_path"].get<std::string>(), "image/heic",
                                              std::nullopt, session, absent);
    ASSERT_TRUE(first && cached);
    EXPECT_TRUE(cached->data_url);
    EXPECT_EQ(cached->data_url, first->data_url);
    // A file written since is a new entry, which the absent helper cannot make.
    std::ofstream(heic["final_path"].get<std::string>(), std::ios::app) << "x";
    // The path and the id are the same as before; only the content has grown by one byte. The old
    // entry must not be used, so the path alone can't identify a cached thumbnail.
    auto changed = receiver_resource_thumbnail("r-heic", heic["final_path"].get<std::string>(), "image/heic",
                                               std::nullopt, session, absent);
    // A helper that can't be started is still an answered request: the failure is given as a
    // reason, not as an error.
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->reason && changed->reason->starts_with("unable to decode image resource: ")) << *changed->reason;
}

// Separates two kinds of outcome: a reason, where the command succeeds without a picture, and an
// error, where the request itself is refused.
TEST_F(ResourceThumbnailTest, ReasonsAndRefusals) {
    // A folder with a picture's extension, so the name looks right and only the file type can give
    // it away.
    fs::create_directories(space_folder() / "Album.jpg");
    std::ofstream(space_folder() / "notes.txt") << "words";
    std::ofstream(space_folder() / "damaged.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE0 truncated";
    std::ofstream(space_folder() / "damaged.mov", std::ios::binary) << "\0\0\0\x18" "ftypqt   nothing more";
    std::ofstream(scratch / "outside.jpg") << "x";

    // A blank path is answered with a reason before the check that the file lies in the library
    // could refuse it.
    EXPECT_EQ(reason_for(" \t"), "resource does not have a finalized backup path");
    EXPECT_EQ(reason_for(space_folder() / "missing.jpg"), "resource file is not available on this computer");
    EXPECT_EQ(reason_for(space_folder() / "Album.jpg"), "resource is not a regular file");
    EXPECT_EQ(reason_for(space_folder() / "notes.txt"), "thumbnail is not available for this media type");
    // The same file as above, now with a stated picture type. That type outweighs the extension,
    // so the file gets past the type check and fails later. With no reason at all, the empty
    // fallback makes the comparison fail without throwing.
    EXPECT_EQ(reason_for(space_folder() / "notes.txt", "image/png").value_or("").substr(0, 6), "unable");
    EXPECT_EQ(reason_for(space_folder() / "damaged.mov"), "Linux could not decode this media thumbnail");
    const auto damaged = reason_for(space_folder() / "damaged.jpg");
    // Only the common start is compared, so the test doesn't depend on which step gives up on the
    // damaged picture.
    EXPECT_TRUE(damaged && damaged->starts_with("unable to ")) << damaged.value_or("");

    // The path is the existing file used just above, so the slash in the id is the only cause of
    // this refusal.
    EXPECT_EQ(error_of(thumbnail("r/1", (space_folder() / "damaged.jpg").string())),
              "URL path segment contains unsupported characters");
    // The file exists, which shows that its location is refused and not its absence.
    EXPECT_EQ(error_of(thumbnail("r-x", (scratch / "outside.jpg").string())),
              "resource is outside the known Kestrova backup library");
    // A link inside the space that leads out of it is outside too.
    fs::create_symlink(scratch / "outside.jpg", space_folder() / "link.jpg");
    EXPECT_EQ(error_of(thumbnail("r-x", (space_folder() / "link.jpg").string())),
              "resource is outside the known Kestrova backup library");
    // An absent picture is written as null, so the front end finds all three keys in the answer.
    EXPECT_EQ(json::write(ResourceThumbnailResult{.resource_id = "r-x", .reason = "why"}),
              R"({"resource_id":"r-x","data_url":null,"reason":"why"})");
}

TEST_F(ResourceThumbnailTest, PictureBombIsRefusedWithoutThisProcessGrowing) {
    // The claimed size is 900 million pixels, about 2.7 GB at three bytes each, far above the
    // growth allowed below.
    write_png_claiming(space_folder() / "bomb.png", 30000, 30000);
    // Must come before the first reading. Otherwise a higher peak left by the set-up could hide
    // growth during the call.
    reset_peak_resident();
    const long before = peak_resident_kib();
    ASSERT_GT(before, 0);
    auto answer = thumbnail("r-bomb", (space_folder() / "bomb.png").string(), "image/png");
    // Read straight after the call, before the checks can add memory of their own. It counts this
    // process alone, not its helpers, and the allowed growth of 64 * 1024 KiB is 64 MiB.
    const long after = peak_resident_kib();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->data_url, std::nullopt);
    EXPECT_TRUE(answer->reason && answer->reason->starts_with("unable to decode image resource: "))
        << answer->reason.value_or("");
    // Decoding 900 megapixels would take gigabytes; this process only started helpers.
    EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
}  // namespace kestrova::desktop
