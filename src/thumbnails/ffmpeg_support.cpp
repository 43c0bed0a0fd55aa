/*
 * Converts decoded frames of whatever pixel format into tightly packed RGB, and silences the
 * library's process-wide log. The scaler writes into an aligned buffer of its own, whose rows are
 * then copied without their padding.
 */
#include "thumbnails/ffmpeg_support.hpp"

#include <mutex>

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

namespace kestrova::thumbnails {

std::optional<std::vector<unsigned char>> scale_to_rgb(const AVFrame* frame, int width, int height) {
    if (frame->width <= 0 || frame->height <= 0 || frame->format < 0 || width <= 0 || height <= 0) return std::nullopt;
    Scaler scaler;
    scaler.context = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                                    height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler.context) return std::nullopt;
    uint8_t* planes[4] = {};
    int strides[4] = {};
    // Rows are padded to multiples of 32 bytes: at width 321 a row holds 963 bytes but the stride
    // is 992, hence the copy row by row.
    if (av_image_alloc(planes, strides, width, height, AV_PIX_FMT_RGB24, 32) < 0) return std::nullopt;
    const int scaled = sws_scale(scaler.context, frame->data, frame->linesize, 0, frame->height, planes, strides);
    std::optional<std::vector<unsigned char>> pixels;
    // sws_scale returns the number of rows written; fewer than asked leaves the result empty, and
    // the buffer is still freed below.
    if (scaled == height) {
        const size_t row = static_cast<size_t>(width) * 3;
        pixels.emplace(row * height);
        for (int y = 0; y < height; ++y) std::memcpy(pixels->data() + row * y, planes[0] + strides[0] * y, row);
    }
    av_freep(&planes[0]);
    return pixels;
}

void quiet_ffmpeg_logs() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace kestrova::thumbnails
