#pragma once
// Photos and videos made by the tests with the image and video libraries, and readers of the
// thumbnails made from them. Every fixture is red in its left half and blue in its right half,
// so where red ends up tells how the picture was turned.
//
// The HEVC encoder behind the HEIC fixture keeps one buffer for the life of the process: a test
// program that makes HEIC files suppresses that leak (see thumbnail_writer_test.cpp).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace kestrova::testing::media {

constexpr int WIDTH = 64;
constexpr int HEIGHT = 32;

inline std::vector<unsigned char> halves_rgb(int width = WIDTH, int height = HEIGHT) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            const bool left = x < width / 2;
            p[0] = left ? 255 : 0;
            p[2] = left ? 0 : 255;
        }
    }
    return pixels;
}

// By the name's extension: JPEG, HEIC (".heic") or PNG (".png"); the orientation, when not 0,
// is written as the EXIF orientation tag (a PNG gets it in its eXIf chunk).
inline void write_photo(const std::filesystem::path& path, int orientation, int width = WIDTH, int height = HEIGHT) {
    const auto pixels = halves_rgb(width, height);
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3,
                                                       VIPS_FORMAT_UCHAR);
    ASSERT_NE(image, nullptr) << vips_error_buffer();
    if (orientation != 0) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
    if (path.extension() == ".heic") {
        ASSERT_EQ(vips_heifsave(image, path.c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, "Q", 90,
                                nullptr),
                  0)
            << vips_error_buffer();
    } else if (path.extension() == ".png") {
        // The EXIF block comes from a JPEG's: libvips writes it into the PNG as it is.
        void* jpeg = nullptr;
        size_t length = 0;
        ASSERT_EQ(vips_jpegsave_buffer(image, &jpeg, &length, "Q", 100, nullptr), 0) << vips_error_buffer();
        VipsImage* with_exif = vips_image_new_from_buffer(jpeg, length, "", nullptr);
        ASSERT_NE(with_exif, nullptr) << vips_error_buffer();
        const int saved = vips_pngsave(with_exif, path.c_str(), nullptr);
        g_object_unref(with_exif);
        g_free(jpeg);
        ASSERT_EQ(saved, 0) << vips_error_buffer();
    } else {
        ASSERT_EQ(vips_jpegsave(image, path.c_str(), "Q", 95, nullptr), 0) << vips_error_buffer();
    }
    g_object_unref(image);
}

// A 24-bit BMP, which libvips reads only through a loader it blocks for untrusted input.
inline void write_bmp(const std::filesystem::path& path) {
    const auto pixels = halves_rgb();
    const std::uint32_t row = WIDTH * 3;  // 192: already a multiple of 4
    const std::uint32_t data = row * HEIGHT;
    std::string bytes;
    auto put = [&](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    bytes += "BM";
    put(54 + data, 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(WIDTH, 4);
    put(HEIGHT, 4);
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(data, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    for (int y = HEIGHT - 1; y >= 0; --y) {  // bottom-up rows, BGR
        for (int x = 0; x < WIDTH; ++x) {
            const unsigned char* p = &pixels[(y * WIDTH + x) * 3];
            bytes.push_back(static_cast<char>(p[2]));
            bytes.push_back(static_cast<char>(p[1]));
            bytes.push_back(static_cast<char>(p[0]));
        }
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A small PNG whose header claims `width` × `height` RGB pixels; its image data is one short
// stored zlib block, so only a decoder that trusts the header allocates for that size.
inline void write_png_claiming(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    auto be = [](std::uint32_t value) {
        std::string out;
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return out;
    };
    auto chunk = [&](std::string_view type, std::string_view body) {
        const std::string typed = std::string(type) + std::string(body);
        return be(static_cast<std::uint32_t>(body.size())) + typed + be(crc32_of(typed));
    };
    const std::string header = be(width) + be(height) + std::string("\x08\x02\x00\x00\x00", 5);
    // zlib header, one final stored block of 16 zero bytes, its Adler-32 (1 + 16 zeros: 0x00100001).
    std::string zlib("\x78\x01\x01\x10\x00\xef\xff", 7);
    zlib += std::string(16, '\0');
    zlib += be(0x00100001u);
    std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", header)
                                          << chunk("IDAT", zlib) << chunk("IEND", "");
}

inline void encode_frames(AVCodecContext* codec, AVFrame* frame, AVFormatContext* format, AVStream* stream) {
    ASSERT_GE(avcodec_send_frame(codec, frame), 0);
    AVPacket* packet = av_packet_alloc();
    while (avcodec_receive_packet(codec, packet) == 0) {
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        ASSERT_GE(av_interleaved_write_frame(format, packet), 0);
    }
    av_packet_free(&packet);
}

// A few MPEG-4 frames in an MP4 or MOV file (by the name's extension) with a display matrix made
// by av_display_rotation_set of `rotation`: 90 gives the matrix a phone held upright records
// (it reads back as -90), shown turned a quarter clockwise. `mirrored` adds a horizontal flip.
inline void write_video(const std::filesystem::path& path, double rotation, bool mirrored = false, int width = WIDTH,
                        int height = HEIGHT) {
    AVFormatContext* format = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, nullptr, path.c_str()), 0);
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    ASSERT_NE(encoder, nullptr);
    AVStream* stream = avformat_new_stream(format, nullptr);
    AVCodecContext* codec = avcodec_alloc_context3(encoder);
    codec->width = width;
    codec->height = height;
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
    frame->width = width;
    frame->height = height;
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_GE(av_frame_make_writable(frame), 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = x < width / 2 ? 81 : 41;
        }
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width / 2; ++x) {
                const bool left = x < width / 4;
                frame->data[1][y * frame->linesize[1] + x] = left ? 90 : 240;
                frame->data[2][y * frame->linesize[2] + x] = left ? 240 : 110;
            }
        }
        frame->pts = i;
        encode_frames(codec, frame, format, stream);
    }
    encode_frames(codec, nullptr, format, stream);
    ASSERT_GE(av_write_trailer(format), 0);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    avio_closep(&format->pb);
    avformat_free_context(format);
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Picture {
    int width = 0;
    int height = 0;
    bool jpeg = false;
    std::vector<double> at_top;   // the pixel at the middle of the top quarter
    std::vector<double> at_left;  // the pixel at the middle of the left quarter
};

inline Picture read_picture_bytes(const std::string& bytes) {
    Picture picture;
    picture.jpeg = bytes.size() > 3 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0;
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_RANDOM, nullptr);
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

inline Picture read_picture(const std::filesystem::path& path) { return read_picture_bytes(file_bytes(path)); }

inline bool reddish(const std::vector<double>& rgb) { return rgb.size() >= 3 && rgb[0] > 160 && rgb[2] < 100; }

// The names in a folder, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kestrova::testing::media
