#pragma once
// Owners of the video library's objects, so every path out of a decode frees what it made.

#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace kestrova::thumbnails {

struct FormatContext {
    AVFormatContext* context = nullptr;
    FormatContext() = default;
    FormatContext(const FormatContext&) = delete;
    FormatContext& operator=(const FormatContext&) = delete;
    ~FormatContext() {
        if (context) avformat_close_input(&context);
    }
};
struct CodecContext {
    AVCodecContext* context = nullptr;
    CodecContext() = default;
    CodecContext(const CodecContext&) = delete;
    CodecContext& operator=(const CodecContext&) = delete;
    ~CodecContext() { avcodec_free_context(&context); }
};
struct Packet {
    AVPacket* packet = av_packet_alloc();
    Packet() = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    ~Packet() { av_packet_free(&packet); }
};
struct Frame {
    AVFrame* frame = av_frame_alloc();
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { av_frame_free(&frame); }
};
struct Scaler {
    SwsContext* context = nullptr;
    Scaler() = default;
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;
    ~Scaler() { sws_freeContext(context); }
};

// The frame scaled to `width` × `height` in packed 8-bit RGB, rows without padding; nothing
// when the scaler cannot be made or fails.
std::optional<std::vector<unsigned char>> scale_to_rgb(const AVFrame* frame, int width, int height);

// A failure is reported by the caller's own result; the decoders' complaints would be noise.
void quiet_ffmpeg_logs();

}  // namespace kestrova::thumbnails
