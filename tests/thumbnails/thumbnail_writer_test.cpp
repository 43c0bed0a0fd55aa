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
#include "thumbnails/thumbnail_writer.hpp"

namespace kestrova::thumbnails {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::ScratchFolder;

// Every fixture is red in its left half and blue in its right half, so where red ends up
// tells how the picture was turned.
constexpr int WIDTH = 64;
constexpr int HEIGHT = 32;

// JPEG, or HEIC when the name ends in ".heic".
void write_photo(const fs::path& path, int orientation) {
    std::vector<unsigned char> pixels(WIDTH * HEIGHT * 3);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            unsigned char* p = &pixels[(y * WIDTH + x) * 3];
            const bool left = x < WIDTH / 2;
            p[0] = left ? 255 : 0;
            p[2] = left ? 0 : 255;
        }
    }
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), WIDTH, HEIGHT, 3,
                                                       VIPS_FORMAT_UCHAR);
    ASSERT_NE(image, nullptr) << vips_error_buffer();
    if (orientation != 0) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
    if (path.extension() == ".heic") {
        ASSERT_EQ(vips_heifsave(image, path.c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, "Q", 90,
                                nullptr),
                  0)
            << vips_error_buffer();
    } else {
        ASSERT_EQ(vips_jpegsave(image, path.c_str(), "Q", 95, nullptr), 0) << vips_error_buffer();
    }
    g_object_unref(image);
}

void encode(AVCodecContext* codec, AVFrame* frame, AVFormatContext* format, AVStream* stream) {
    ASSERT_GE(avcodec_send_frame(codec, frame), 0);
    AVPacket* packet = av_packet_alloc();
    while (avcodec_receive_packet(codec, packet) == 0) {
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        ASSERT_GE(av_interleaved_write_frame(format, packet), 0);
    }
    av_packet_free(&packet);
}

// A few MPEG-4 frames in an MP4 file with a display matrix made by av_display_rotation_set
// of `rotation`: 90 gives the matrix a phone held upright records (it reads back as -90), shown
// turned a quarter clockwise. `mirrored` adds a horizontal flip of the picture.
void write_video(const fs::path& path, double rotation, bool mirrored = false) {
    AVFormatContext* format = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str()), 0);
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    ASSERT_NE(encoder, nullptr);
    AVStream* stream = avformat_new_stream(format, nullptr);
    AVCodecContext* codec = avcodec_alloc_context3(encoder);
    codec->width = WIDTH;
    codec->height = HEIGHT;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->time_base = AVRational{1, 25};
    codec->framerate = AVRational{25, 1};
    codec->gop_size = 10;
    if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ASSERT_GE(avcodec_open2(codec, encoder, nullptr), 0);
    ASSERT_GE(avcodec_parameters_from_context(stream->codecpar, codec), 0);
    stream->time_base = codec->time_base;
    if (rotation != 0 || mirrored) {
        auto* matrix = reinterpret_cast<int32_t*>(
            av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
        ASSERT_NE(matrix, nullptr);
        av_display_rotation_set(matrix, rotation);
        if (mirrored) av_display_matrix_flip(matrix, 1, 0);
    }
    ASSERT_GE(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(format, nullptr), 0);

    AVFrame* frame = av_frame_alloc();
    frame->format = codec->pix_fmt;
    frame->width = WIDTH;
    frame->height = HEIGHT;
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_GE(av_frame_make_writable(frame), 0);
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) frame->data[0][y * frame->linesize[0] + x] = x < WIDTH / 2 ? 81 : 41;
        }
        for (int y = 0; y < HEIGHT / 2; ++y) {
            for (int x = 0; x < WIDTH / 2; ++x) {
                const bool left = x < WIDTH / 4;
                frame->data[1][y * frame->linesize[1] + x] = left ? 90 : 240;
                frame->data[2][y * frame->linesize[2] + x] = left ? 240 : 110;
            }
        }
        frame->pts = i;
        encode(codec, frame, format, stream);
    }
    encode(codec, nullptr, format, stream);
    ASSERT_GE(av_write_trailer(format), 0);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    avio_closep(&format->pb);
    avformat_free_context(format);
}

struct Picture {
    int width = 0;
    int height = 0;
    bool jpeg = false;
    std::vector<double> at_top;     // the pixel at the middle of the top quarter
    std::vector<double> at_left;    // the pixel at the middle of the left quarter
};

Picture read_picture(const fs::path& path) {
    Picture picture;
    std::ifstream in(path, std::ios::binary);
    const std::string head(std::istreambuf_iterator<char>(in), {});
    picture.jpeg = head.size() > 3 && head.compare(0, 3, "\xFF\xD8\xFF") == 0;
    VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
    if (!image) return picture;
    picture.width = vips_image_get_width(image);
    picture.height = vips_image_get_height(image);
    const auto point = [&](int x, int y) {
        double* values = nullptr;
        int count = 0;
        std::vector<double> out;
        if (vips_getpoint(image, &values, &count, x, y, nullptr) == 0) out.assign(values, values + count);
        g_free(values);
        return out;
    };
    picture.at_top = point(picture.width / 2, picture.height / 4);
    picture.at_left = point(picture.width / 4, picture.height / 2);
    g_object_unref(image);
    return picture;
}

bool reddish(const std::vector<double>& rgb) { return rgb.size() >= 3 && rgb[0] > 160 && rgb[2] < 100; }

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ThumbnailWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("thumbnail_writer_tests"), 0); }

    bool write(const fs::path& source, const fs::path& destination, std::uint32_t max, bool video) {
        return kestrova_write_linux_thumbnail(source.c_str(), destination.c_str(), max, video ? 1 : 0);
    }

    ScratchFolder scratch;
};

TEST_F(ThumbnailWriter, PhotoIsTurnedUprightByItsOrientationAndBounded) {
    const fs::path sideways = scratch / "sideways.jpg";
    write_photo(sideways, 6);
    {
        VipsImage* fixture = vips_image_new_from_file(sideways.c_str(), nullptr);
        ASSERT_NE(fixture, nullptr);
        int orientation = 0;
        EXPECT_EQ(vips_image_get_int(fixture, VIPS_META_ORIENTATION, &orientation), 0);
        EXPECT_EQ(orientation, 6);
        g_object_unref(fixture);
    }
    const fs::path thumb = scratch / "thumb.jpg";
    ASSERT_TRUE(write(sideways, thumb, 48, false));
    const Picture picture = read_picture(thumb);
    EXPECT_TRUE(picture.jpeg);
    // Orientation 6 turns the picture a quarter clockwise: the red left half comes to the top.
    EXPECT_EQ(picture.width, 24);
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
    const auto before = entries(scratch.path());

    struct Case {
        const char* name;
        fs::path source;
        fs::path destination;
        std::uint32_t max;
        bool video;
    };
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
    EXPECT_FALSE(write_video_thumbnail(video.c_str(), existing.c_str(), 64, std::chrono::milliseconds(0)));
    EXPECT_FALSE(write(scratch / "corrupt.jpg", existing, 64, false));
    std::ifstream in(existing, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
    EXPECT_TRUE(write_video_thumbnail(video.c_str(), existing.c_str(), 64, VIDEO_FRAME_BUDGET));
}

TEST_F(ThumbnailWriter, CallsRunAtOnceOnManyThreads) {
    const fs::path photo = scratch / "photo.jpg";
    const fs::path video = scratch / "clip.mp4";
    write_photo(photo, 6);
    write_video(video, 90);
    std::vector<char> results(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const fs::path out = scratch / ("out-" + std::to_string(i) + ".jpg");
            results[i] = write(i % 2 ? video : photo, out, 40, i % 2 == 1);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(results[i]) << i;
        const Picture picture = read_picture(scratch / ("out-" + std::to_string(i) + ".jpg"));
        EXPECT_EQ(picture.width, 20) << i;
        EXPECT_EQ(picture.height, 40) << i;
    }
}

}  // namespace
}  // namespace kestrova::thumbnails
