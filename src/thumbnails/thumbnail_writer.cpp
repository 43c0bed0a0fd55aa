#include "thumbnails/thumbnail_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/display.h>
}

#include "thumbnails/ffmpeg_support.hpp"
#include "thumbnails/vips_support.hpp"

namespace kestrova::thumbnails {
namespace {

constexpr int JPEG_QUALITY = 82;

using Bytes = JpegBytes;
using Clock = std::chrono::steady_clock;

// A descriptor of the source when it is a regular file. Opening without blocking keeps a FIFO
// put in the source's place from holding the caller.
int open_regular_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_regular_file(const char* path) {
    const int fd = open_regular_file(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<Bytes> photo_thumbnail(const char* source_path, std::uint32_t max_pixel_size) {
    // Read through a descriptor: a file name would let "name.jpg[...]" pass loader options.
    const int fd = open_regular_file(source_path);
    if (fd < 0) return std::nullopt;
    VipsObject source(vips_source_new_from_descriptor(fd));
    ::close(fd);  // the source holds its own duplicate
    if (!source.object) {
        vips_error_clear();
        return std::nullopt;
    }
    // The header alone, nothing decoded: a picture too large to decode safely is refused here.
    {
        VipsObject header(vips_image_new_from_source(source.source(), "", "access",
                                                     VIPS_ACCESS_SEQUENTIAL, nullptr));
        if (!header.object) {
            vips_error_clear();
            return std::nullopt;
        }
        if (!within_source_pixel_limit(vips_image_get_width(header.image()), vips_image_get_height(header.image()))) {
            return std::nullopt;
        }
    }
    VipsImage* out = nullptr;
    const int size = static_cast<int>(std::min<std::uint32_t>(max_pixel_size, VIPS_MAX_COORD));
    // Rotated and mirrored by the orientation tag (the default), only ever made smaller.
    if (vips_thumbnail_source(source.source(), &out, size, "height", size, "size",
                              VIPS_SIZE_DOWN, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    VipsObject thumbnail(out);
    return encode_jpeg(thumbnail.image(), JPEG_QUALITY);
}

// ---- video ----

int past_deadline(void* opaque) {
    return Clock::now() >= *static_cast<const Clock::time_point*>(opaque) ? 1 : 0;
}

// How the decoded picture is turned for display: a clockwise quarter-turn count and whether it
// is mirrored first.
struct DisplayTurn {
    int quarter_turns = 0;
    bool mirrored = false;
};

DisplayTurn display_turn(const AVStream* stream) {
    DisplayTurn turn;
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(int32_t)) return turn;
    int32_t matrix[9];
    std::memcpy(matrix, data, sizeof(matrix));
    const double determinant = static_cast<double>(matrix[0]) * matrix[4] - static_cast<double>(matrix[1]) * matrix[3];
    if (determinant < 0) {
        // A mirrored matrix is a horizontal flip followed by a rotation: undo the flip to read
        // the rotation.
        turn.mirrored = true;
        matrix[0] = -matrix[0];
        matrix[1] = -matrix[1];
    }
    const double counterclockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterclockwise)) return turn;
    const long clockwise = std::lround(-counterclockwise / 90.0);
    turn.quarter_turns = static_cast<int>(((clockwise % 4) + 4) % 4);
    return turn;
}

// The first frame of the stream that decodes, or nothing once the deadline passes.
bool first_frame(AVFormatContext* format, int stream_index, AVCodecContext* decoder, AVFrame* frame,
                 Clock::time_point deadline) {
    Packet packet;
    if (!packet.packet) return false;
    bool draining = false;
    while (Clock::now() < deadline) {
        if (!draining) {
            const int read = av_read_frame(format, packet.packet);
            if (read < 0) {
                draining = true;
                if (avcodec_send_packet(decoder, nullptr) < 0) return false;
            } else if (packet.packet->stream_index != stream_index) {
                av_packet_unref(packet.packet);
                continue;
            } else {
                // A packet that does not decode is skipped; a later one may.
                avcodec_send_packet(decoder, packet.packet);
                av_packet_unref(packet.packet);
            }
        }
        const int received = avcodec_receive_frame(decoder, frame);
        if (received == 0) return Clock::now() < deadline;
        if (received == AVERROR_EOF) return false;
        if (draining && received == AVERROR(EAGAIN)) return false;
    }
    return false;
}

std::optional<Bytes> video_thumbnail(const char* source_path, std::uint32_t max_pixel_size,
                                     std::chrono::milliseconds budget) {
    const Clock::time_point deadline = Clock::now() + budget;
    quiet_ffmpeg_logs();
    if (!is_regular_file(source_path)) return std::nullopt;

    FormatContext format;
    format.context = avformat_alloc_context();
    if (!format.context) return std::nullopt;
    Clock::time_point deadline_slot = deadline;
    format.context->interrupt_callback = AVIOInterruptCB{past_deadline, &deadline_slot};
    AVDictionary* options = nullptr;
    // Only the local file: a container that names other resources must not reach the network.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // The prefix keeps a path that looks like a URL ("http:...", "concat:...") a file name.
    const std::string url = std::string("file:") + source_path;
    const int opened = avformat_open_input(&format.context, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return std::nullopt;  // the context was freed
    // Reading the stream information decodes a few frames: with the pixel limit, a picture size
    // beyond it fails there before anything that large is allocated.
    const std::string max_pixels = std::to_string(MAX_SOURCE_PIXELS);
    std::vector<AVDictionary*> stream_options(format.context->nb_streams, nullptr);
    for (auto& entry : stream_options) av_dict_set(&entry, "max_pixels", max_pixels.c_str(), 0);
    const int probed = avformat_find_stream_info(format.context, stream_options.data());
    for (auto& entry : stream_options) av_dict_free(&entry);
    if (probed < 0) return std::nullopt;

    const AVCodec* codec = nullptr;
    const int stream_index = av_find_best_stream(format.context, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_index < 0 || !codec) return std::nullopt;
    const AVStream* stream = format.context->streams[stream_index];
    if (!within_source_pixel_limit(stream->codecpar->width, stream->codecpar->height)) return std::nullopt;

    CodecContext decoder;
    decoder.context = avcodec_alloc_context3(codec);
    if (!decoder.context) return std::nullopt;
    if (avcodec_parameters_to_context(decoder.context, stream->codecpar) < 0) return std::nullopt;
    // Slice threads only: frame threads hold back the first picture until several are queued.
    decoder.context->thread_type = FF_THREAD_SLICE;
    decoder.context->max_pixels = static_cast<std::int64_t>(MAX_SOURCE_PIXELS);
    if (avcodec_open2(decoder.context, codec, nullptr) < 0) return std::nullopt;

    Frame frame;
    if (!frame.frame) return std::nullopt;
    if (!first_frame(format.context, stream_index, decoder.context, frame.frame, deadline)) return std::nullopt;
    const int width = frame.frame->width;
    const int height = frame.frame->height;
    if (width <= 0 || height <= 0 || frame.frame->format < 0) return std::nullopt;

    // The display size honours non-square pixels; the box is square, so turning changes nothing.
    double display_width = width;
    AVRational aspect = frame.frame->sample_aspect_ratio;
    if (aspect.num <= 0 || aspect.den <= 0) aspect = stream->codecpar->sample_aspect_ratio;
    if (aspect.num > 0 && aspect.den > 0) display_width = width * av_q2d(aspect);
    const double limit = max_pixel_size;
    const double scale = std::min({1.0, limit / display_width, limit / height});
    const long cap = static_cast<long>(std::min<std::uint32_t>(max_pixel_size, VIPS_MAX_COORD));
    const int out_width = static_cast<int>(std::clamp(std::lround(display_width * scale), 1L, cap));
    const int out_height = static_cast<int>(std::clamp(std::lround(height * scale), 1L, cap));

    auto pixels = scale_to_rgb(frame.frame, out_width, out_height);
    if (!pixels) return std::nullopt;

    VipsObject image(vips_image_new_from_memory(pixels->data(), pixels->size(), out_width, out_height, 3,
                                                VIPS_FORMAT_UCHAR));
    if (!image.object) {
        vips_error_clear();
        return std::nullopt;
    }
    const DisplayTurn turn = display_turn(stream);
    VipsImage* current = image.image();
    VipsObject mirrored;
    VipsObject turned;
    if (turn.mirrored) {
        VipsImage* out = nullptr;
        if (vips_flip(current, &out, VIPS_DIRECTION_HORIZONTAL, nullptr) != 0) {
            vips_error_clear();
            return std::nullopt;
        }
        mirrored.object = out;
        current = out;
    }
    if (turn.quarter_turns != 0) {
        static constexpr VipsAngle angles[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
        VipsImage* out = nullptr;
        if (vips_rot(current, &out, angles[turn.quarter_turns], nullptr) != 0) {
            vips_error_clear();
            return std::nullopt;
        }
        turned.object = out;
        current = out;
    }
    auto bytes = encode_jpeg(current, JPEG_QUALITY);
    if (Clock::now() >= deadline) return std::nullopt;
    return bytes;
}

// ---- destination ----

std::atomic<std::uint64_t> TEMP_COUNTER{0};

bool write_all(int fd, const Bytes& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// A hidden file beside the destination, renamed over it once complete.
bool replace_destination(const char* destination_path, const Bytes& bytes) {
    const std::string destination(destination_path);
    if (destination.empty() || destination.back() == '/') return false;
    const size_t slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = folder + "." + name + "." + std::to_string(::getpid()) + "." +
                                      std::to_string(TEMP_COUNTER.fetch_add(1)) + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        const bool written = write_all(fd, bytes);
        const bool closed = ::close(fd) == 0;
        if (written && closed && ::rename(temporary.c_str(), destination.c_str()) == 0) return true;
        ::unlink(temporary.c_str());
        return false;
    }
    return false;
}

bool write_thumbnail(const char* source_path, const char* destination_path, std::uint32_t max_pixel_size, bool video,
                     std::chrono::milliseconds budget) noexcept {
    try {
        if (!source_path || !destination_path || max_pixel_size == 0) return false;
        if (!vips_ready()) return false;
        VipsThreadScope scope;
        auto bytes = video ? video_thumbnail(source_path, max_pixel_size, budget)
                           : photo_thumbnail(source_path, max_pixel_size);
        return bytes && replace_destination(destination_path, *bytes);
    } catch (...) {
        return false;
    }
}

}  // namespace

bool write_video_thumbnail(const char* source_path, const char* destination_path, std::uint32_t max_pixel_size,
                           std::chrono::milliseconds budget) noexcept {
    return write_thumbnail(source_path, destination_path, max_pixel_size, true, budget);
}

}  // namespace kestrova::thumbnails

extern "C" bool kestrova_write_linux_thumbnail(const char* source_path, const char* destination_path,
                                               std::uint32_t max_pixel_size, int video) noexcept {
    return kestrova::thumbnails::write_thumbnail(source_path, destination_path, max_pixel_size, video != 0,
                                                       kestrova::thumbnails::VIDEO_FRAME_BUDGET);
}
