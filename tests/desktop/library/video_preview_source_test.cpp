// The video preview source against a running space receiver with a stand-in for the shell's
// video server, and the checks of one listing entry's file.

#include "desktop/library/video_preview_source.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/library/library_fixture.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::LibraryTest;

// Stands in for the shell: remembers what it admitted and answers an address for it.
struct RecordingAdmission {
    // Paths in the order they were passed in, so the size also shows whether a refused request got
    // as far as the shell.
    std::vector<fs::path> admitted;
    VideoPreviewAdmission seam() {
        // The returned function keeps a pointer to this object, which therefore has to outlive it.
        // The number in the address is the count after the push, so the first admitted file gets
        // /video/1.
        return [this](const fs::path& file) -> Result<std::string> {
            admitted.push_back(file);
            return "http://127.0.0.1:9/video/" + std::to_string(admitted.size());
        };
    }
};

// Runs each request through the library fixture's receiver and session, with the recording shell
// as the last step.
class VideoPreviewSourceTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so without this
        // check the upload would go on against a half-built fixture.
        if (!HasFatalFailure()) upload_media();
    }

    Result<std::string> preview(std::string_view id) {
        return receiver_video_preview_source(base_url, id, shell.seam(), session);
    }

    fs::path final_path_of(std::string_view id) { return entry_of(id)["final_path"].get<std::string>(); }

    RecordingAdmission shell;
};

TEST_F(VideoPreviewSourceTest, VerifiedVideosAreAdmittedAndEverythingElseIsRefused) {
    EXPECT_EQ(preview("r-mp4"), "http://127.0.0.1:9/video/1");
    // Blanks around the id are trimmed before the lookup, and the upper-case extension is accepted
    // like a lower-case one.
    EXPECT_EQ(preview(" r-mov "), "http://127.0.0.1:9/video/2");  // stored as .MOV
    ASSERT_EQ(shell.admitted.size(), 2u);
    // The shell gets the canonical path, so the listing's path has to be resolved the same way
    // before the two are compared.
    EXPECT_EQ(shell.admitted[0], fs::canonical(final_path_of("r-mp4")));
    EXPECT_EQ(shell.admitted[1], fs::canonical(final_path_of("r-mov")));

    // A video the phone has announced but not sent is no verified video.
    const std::string bytes = testing::media_bytes(1000, 7);
    // Only the manifest is sent for this entry; the bytes serve to describe it and are not
    // uploaded.
    nlohmann::json pending = testing::media_entry("r-pending", bytes, "IMG_0009.MOV");
    pending["media_type"] = "video/quicktime";
    pending["resource_type"] = "video";
    ASSERT_EQ(phone.manifest(testing::media_manifest(nlohmann::json::array({pending}), PHONE_ID)).status, 200);

    EXPECT_EQ(error_of(preview("r-jpeg")), "verified video is unavailable");
    EXPECT_EQ(error_of(preview("r-pending")), "verified video is unavailable");
    // "r-mp" is the beginning of the stored "r-mp4", so a lookup satisfied with a partial match
    // would wrongly hand out that video.
    EXPECT_EQ(error_of(preview("r-mp")), "verified video is unavailable") << "only the exact id counts";
    EXPECT_EQ(error_of(preview("r/mp4")), "URL path segment contains unsupported characters");
    EXPECT_EQ(error_of(receiver_video_preview_source(base_url, "r-mp4", nullptr, session)),
              "video preview needs the application window");

    // The MOV's file replaced by a link to a file of the same size outside every known root.
    const fs::path outside = scratch / "elsewhere" / "copy.mov";
    fs::create_directories(outside.parent_path());
    // Size and extension stay the same, which leaves the target's location as the only reason to
    // refuse.
    fs::copy_file(final_path_of("r-mov"), outside);
    const fs::path mov = final_path_of("r-mov");
    fs::remove(mov);
    fs::create_symlink(outside, mov);
    EXPECT_EQ(error_of(preview("r-mov")), "video is outside the known Kestrova backup library");

    // The MP4 grown since it was verified.
    std::ofstream(final_path_of("r-mp4"), std::ios::app) << "x";
    // The temporary stream above closes at the end of its statement, so the extra byte is in the
    // file before this request measures it.
    EXPECT_EQ(error_of(preview("r-mp4")), "video no longer matches the verified backup size");
    EXPECT_EQ(shell.admitted.size(), 2u) << "nothing more was admitted";

    // The session was authorized for base_url, and a request naming another receiver is refused
    // even though the id is a good one.
    EXPECT_EQ(error_of(receiver_video_preview_source("https://127.0.0.1:1", "r-mp4", shell.seam(), session)),
              "desktop UI is authorized with a different receiver URL");
}

// The session is compared again after the listing arrives. Entry and file are acceptable here, so
// the changed token is the only reason for the refusal.
TEST(VideoPreviewSession, ASessionReplacedDuringTheRequestIsRefused) {
    testing::ScratchFolder scratch;
    const fs::path video = scratch / "clip.mp4";
    std::ofstream(video) << "0123456789";
    // One verified entry whose size of 10 equals the ten characters written to the clip.
    const std::string listing = nlohmann::json{{"resources", {{{"resource_id", "v-1"}, {"status", "verified"},
                                                               {"final_path", video.string()}, {"size", 10}}}}}
                                    .dump();
    ReceiverSession session;
    // The callback refers to the session, which is declared before the server and so is destroyed
    // after it.
    testing::LoopbackHttpServer server({testing::http_reply(200, listing)}, [&](const std::string&) {
        // Another space is authorized while the listing is on its way.
        if (auto held = session.lock()) (*held)->token = "renewed";
    });
    // Filled in only now because the server's address is not known until it has been constructed.
    if (auto held = session.lock()) {
        (*held)->base_url = server.base_url();
        (*held)->token = "first";
    }
    RecordingAdmission shell;
    EXPECT_EQ(error_of(receiver_video_preview_source(server.base_url(), "v-1", shell.seam(), session)),
              "desktop receiver session changed");
    EXPECT_TRUE(shell.admitted.empty());
    ASSERT_EQ(server.requests().size(), 1u);
    // The blank at the end closes the request target, so the check also fails if anything follows
    // the query.
    EXPECT_TRUE(server.requests()[0].starts_with(
        "GET /api/v1/library/resources?limit=200&offset=0&status=verified&kind=video&sort=date&query=v-1 "));
}

// Checks the entry and its file alone, with neither receiver nor session. Each refused case spoils
// one property of an otherwise plausible entry.
TEST(VerifiedVideoPreviewPath, ChecksTheEntrysFile) {
    testing::ScratchFolder scratch;
    std::ofstream(scratch / "clip.M4V") << "0123456789";
    // Ten bytes like the accepted clip, so its case can fail only on the format.
    std::ofstream(scratch / "clip.avi") << "0123456789";
    std::ofstream(scratch / "empty.mp4");
    fs::create_directory(scratch / "folder.mov");
    // Both values are taken as JSON so that a case can pass a wrong type, such as a number for the
    // path or a text for the size.
    auto entry = [&](nlohmann::json final_path, nlohmann::json size) {
        return nlohmann::json{{"final_path", std::move(final_path)}, {"size", std::move(size)}};
    };
    const struct {
        const char* name;
        nlohmann::json resource;
        std::string error;  // empty: accepted
    } cases[] = {
        {"accepted", entry((scratch / "clip.M4V").string(), 10), ""},
        {"no path", nlohmann::json{{"size", 10}}, "verified video has no file"},
        {"empty path", entry("", 10), "verified video has no file"},
        {"path not a text", entry(5, 10), "verified video has no file"},
        {"missing", entry((scratch / "gone.mp4").string(), 10), "verified video file is missing"},
        {"avi", entry((scratch / "clip.avi").string(), 10), "video format is unavailable in the preview player"},
        {"other size", entry((scratch / "clip.M4V").string(), 11), "video no longer matches the verified backup size"},
        {"size not a number", entry((scratch / "clip.M4V").string(), "10"),
         "video no longer matches the verified backup size"},
        {"empty file", entry((scratch / "empty.mp4").string(), 0), "video no longer matches the verified backup size"},
        {"a folder", entry((scratch / "folder.mov").string(), 4096), "video no longer matches the verified backup size"},
    };
    for (const auto& c : cases) {
        auto path = verified_video_preview_path(c.resource);
        // An accepted case expects the empty text, which is what error_of has to give for a
        // success. The empty file is refused although its listed size of 0 is correct.
        EXPECT_EQ(error_of(path), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(path, fs::canonical(scratch / "clip.M4V")) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrova::desktop
