/*
 * Makes a JPEG thumbnail of a single picture, decoding with FFmpeg and encoding with libvips.
 * write_fallback_thumbnail opens the source once and wraps the descriptor in an I/O context, so
 * probing and demuxing share one file position through read_descriptor and seek_descriptor. The
 * first decoded frame is scaled, turned upright by its EXIF orientation and handed to write_jpeg.
 * The owners are declared in order of dependence, so destruction in reverse closes the demuxer
 * before its I/O context, and that before the descriptor.
 */
#include "thumbnails/thumbnail_fallback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "common/io_error.hpp"
#include "thumbnails/ffmpeg_support.hpp"
#include "thumbnails/thumbnail_writer.hpp"
#include "thumbnails/vips_support.hpp"

namespace kestrova::thumbnails {
namespace {

constexpr int IO_BUFFER_SIZE = 64 * 1024;
// How much of the file the format detection may read.
constexpr unsigned PROBE_BYTES = 1024 * 1024;

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Owns one file descriptor, with -1 for none, since 0 is a valid one. An error of this close is
// lost, which is why write_jpeg closes its file itself.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The decoders read through the descriptor: nothing is opened by name a second time, and no
// protocol of the library is involved.
int read_descriptor(void* opaque, uint8_t* buffer, int size) {
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        // The library expects end of file as its own code, not as a read of 0 bytes.
        if (n == 0) return AVERROR_EOF;
        return static_cast<int>(n);
    }
}

int64_t seek_descriptor(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // With AVSEEK_SIZE the library asks for the file's size and the position must not move.
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag the library may add to whence; lseek would not know it.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Owns the I/O context and its buffer, which avio_context_free does not free. The buffer is taken
// from the context because the library may have replaced the one it was given.
struct DescriptorIo {
    AVIOContext* context = nullptr;
    DescriptorIo() = default;
    DescriptorIo(const DescriptorIo&) = delete;
    DescriptorIo& operator=(const DescriptorIo&) = delete;
    ~DescriptorIo() {
        if (context) {
            av_freep(&context->buffer);
            avio_context_free(&context);
        }
    }
};

// Only the demuxers of single pictures: "png_pipe", "jpeg_pipe", "bmp_pipe", … and GIF. A
// video container is no photo, even when its first frame would decode.
bool is_picture_format(const AVInputFormat* format) {
    // A container's name such as "mov,mp4,m4a,3gp,3g2,mj2" matches neither test and is refused.
    const std::string_view name = format->name;
    return name.ends_with("_pipe") || name == "gif";
}

// The EXIF orientation (1 to 8) the decoder attached to the picture; 1 when there is none or
// it does not read.
int exif_orientation(const AVFrame* frame) {
    const AVDictionaryEntry* entry = av_dict_get(frame->metadata, "Orientation", nullptr, 0);
    if (!entry || !entry->value) return 1;
    char* end = nullptr;
    const long value = std::strtol(entry->value, &end, 10);
    // "6" gives 6; "9", or text without a leading number, gives 1, which means no turn.
    if (end == entry->value || value < 1 || value > 8) return 1;
    return static_cast<int>(value);
}

// The first picture of stream 0; the last decoder error when none comes.
Result<bool> decode_first_picture(AVFormatContext* format, AVCodecContext* decoder, AVFrame* frame) {
    Packet packet;
    if (!packet.packet) return fail(av_error_text(AVERROR(ENOMEM)));
    // Reported when the stream ends without a picture and without a more telling error.
    int last_error = AVERROR_INVALIDDATA;
    bool draining = false;
    for (;;) {
        if (!draining) {
            const int read = av_read_frame(format, packet.packet);
            if (read < 0) {
                // No more packets, whether at the end or after a read error: the null packet makes
                // the decoder give up frames it still holds back.
                draining = true;
                if (read != AVERROR_EOF) last_error = read;
                avcodec_send_packet(decoder, nullptr);
            } else if (packet.packet->stream_index != 0) {
                av_packet_unref(packet.packet);
                continue;
            } else {
                const int sent = avcodec_send_packet(decoder, packet.packet);
                av_packet_unref(packet.packet);
                // A packet the decoder refuses does not end the search; its error is kept in case
                // no later packet yields a picture.
                if (sent < 0 && sent != AVERROR(EAGAIN)) last_error = sent;
            }
        }
        const int received = avcodec_receive_frame(decoder, frame);
        if (received == 0) return true;
        // EAGAIN means the decoder wants more input, so the loop reads on; another code is final.
        // AVERROR_EOF only says that it is drained, so the earlier error is the one reported.
        if (received != AVERROR(EAGAIN)) {
            if (received != AVERROR_EOF) last_error = received;
            return fail(av_error_text(last_error));
        }
        if (draining) return fail(av_error_text(last_error));
    }
}

Status write_jpeg(VipsImage* image, const char* destination_path) {
    // Opened before encoding, so a destination that cannot be written is reported first.
    // O_NOFOLLOW refuses a link in the file's place.
    const int fd = ::open(destination_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(fmt::format("unable to create thumbnail cache file: {}", os_error_text(errno)));
    Descriptor destination;
    destination.fd = fd;
    auto bytes = encode_jpeg(image, FALLBACK_JPEG_QUALITY);
    if (!bytes) return fail("unable to encode thumbnail: the JPEG encoder failed");
    size_t written = 0;
    // write may take only part of the bytes, so the loop goes on from where it stopped.
    while (written < bytes->size()) {
        const ssize_t n = ::write(fd, bytes->data() + written, bytes->size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("unable to encode thumbnail: {}", os_error_text(errno)));
        if (n == 0) return fail("unable to encode thumbnail: failed to write whole buffer");
        written += static_cast<size_t>(n);
    }
    // Given up by the owner first, so the descriptor is not closed twice; closing here lets a late
    // write error be reported.
    destination.fd = -1;
    if (::close(fd) != 0) return fail(fmt::format("unable to encode thumbnail: {}", os_error_text(errno)));
    return {};
}

}  // namespace

// A failure before write_jpeg leaves the destination untouched; one inside it may leave an empty
// or partial file, which ensure_cached_thumbnail unlinks together with its temporary name.
Status write_fallback_thumbnail(const char* source_path, const char* destination_path, std::uint32_t max_pixel_size) {
    // A zero size would also give std::clamp below an upper bound under its lower bound of 1,
    // which is undefined.
    if (max_pixel_size == 0) return fail("unable to decode image resource: the thumbnail size is zero");
    quiet_ffmpeg_logs();
    if (!vips_ready()) return fail("unable to encode thumbnail: the image library could not start");
    VipsThreadScope scope;

    // 1. Open: a regular file only; opening without blocking keeps a FIFO from holding us.
    Descriptor source;
    source.fd = ::open(source_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (source.fd < 0) return fail(fmt::format("unable to open image resource: {}", os_error_text(errno)));
    struct stat st;
    if (::fstat(source.fd, &st) != 0) return fail(fmt::format("unable to open image resource: {}", os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail("unable to open image resource: not a regular file");
    // Non-blocking mode was needed only for the open; read_descriptor would pass EAGAIN on as an
    // error.
    const int flags = ::fcntl(source.fd, F_GETFL);
    if (flags < 0 || ::fcntl(source.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(fmt::format("unable to open image resource: {}", os_error_text(errno)));
    }

    DescriptorIo io;
    // From the library's allocator, because the I/O context may free or replace the buffer.
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
    if (!buffer) return fail("unable to open image resource: out of memory");
    io.context = avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, &source.fd, read_descriptor, nullptr, seek_descriptor);
    if (!io.context) {
        // The buffer belongs to this function until the context exists; afterwards DescriptorIo
        // frees it.
        av_free(buffer);
        return fail("unable to open image resource: out of memory");
    }

    // 2. The format, from the content alone.
    const AVInputFormat* detected = nullptr;
    // The empty name gives the probe no extension to go by. The bytes it read are put back, so the
    // demuxer below starts at the beginning of the file.
    const int probed = av_probe_input_buffer2(io.context, &detected, "", nullptr, 0, PROBE_BYTES);
    if (probed < 0 || !detected) {
        return fail(fmt::format("unable to detect image format: {}",
                                probed < 0 ? av_error_text(probed) : "no known image format"));
    }
    if (!is_picture_format(detected)) {
        return fail(fmt::format(fmt::runtime(THUMBNAIL_FORMAT_UNSUPPORTED), detected->name));
    }

    // 3. The decoder of that format.
    FormatContext format;
    format.context = avformat_alloc_context();
    if (!format.context) return fail("unable to decode image resource: out of memory");
    format.context->pb = io.context;
    // Marks the I/O context as ours, so closing the demuxer leaves it to DescriptorIo.
    format.context->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure the library frees the format context and nulls the pointer, so FormatContext has
    // nothing left to close.
    if (const int opened = avformat_open_input(&format.context, "", detected, nullptr); opened < 0) {
        return fail(fmt::format("unable to decode image resource: {}", av_error_text(opened)));
    }
    if (format.context->nb_streams < 1) return fail("unable to decode image resource: the file holds no picture");
    const AVCodecParameters* parameters = format.context->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec || parameters->codec_type != AVMEDIA_TYPE_VIDEO) {
        return fail(fmt::format(fmt::runtime(THUMBNAIL_FORMAT_UNSUPPORTED), detected->name));
    }
    // Some formats give no size before decoding; both values are then 0 and the decision falls to
    // max_pixels and the check after the decode.
    if ((parameters->width > 0 || parameters->height > 0) &&
        !within_source_pixel_limit(parameters->width, parameters->height)) {
        return fail(fmt::format("unable to decode image resource: {}x{} pixels exceed the limit of {}",
                                parameters->width, parameters->height, MAX_SOURCE_PIXELS));
    }

    // 4. Decode, refusing a picture size beyond the limit before its pixels are allocated.
    CodecContext decoder;
    decoder.context = avcodec_alloc_context3(codec);
    if (!decoder.context) return fail("unable to decode image resource: out of memory");
    if (const int copied = avcodec_parameters_to_context(decoder.context, parameters); copied < 0) {
        return fail(fmt::format("unable to decode image resource: {}", av_error_text(copied)));
    }
    decoder.context->max_pixels = static_cast<int64_t>(MAX_SOURCE_PIXELS);
    decoder.context->thread_count = 1;
    if (const int opened = avcodec_open2(decoder.context, codec, nullptr); opened < 0) {
        return fail(fmt::format("unable to decode image resource: {}", av_error_text(opened)));
    }
    Frame frame;
    if (!frame.frame) return fail("unable to decode image resource: out of memory");
    if (auto decoded = decode_first_picture(format.context, decoder.context, frame.frame); !decoded) {
        return fail(fmt::format("unable to decode image resource: {}", decoded.error()));
    }
    const int width = frame.frame->width;
    const int height = frame.frame->height;
    // The frame's own size counts from here on, as it may differ from what the header announced.
    if (!within_source_pixel_limit(width, height)) {
        return fail(fmt::format("unable to decode image resource: {}x{} pixels exceed the limit of {}", width,
                                height, MAX_SOURCE_PIXELS));
    }
    const int orientation = exif_orientation(frame.frame);

    // 5. Scale so the larger side is the maximum, aspect kept, then turn upright.
    const double scale = std::min(static_cast<double>(max_pixel_size) / width,
                                  static_cast<double>(max_pixel_size) / height);
    const long cap = static_cast<long>(max_pixel_size);
    // The lower bound matters for very narrow pictures: 10000 × 10 at 320 would round to a height
    // of 0.
    const int out_width = static_cast<int>(std::clamp(std::lround(width * scale), 1L, cap));
    const int out_height = static_cast<int>(std::clamp(std::lround(height * scale), 1L, cap));
    auto pixels = scale_to_rgb(frame.frame, out_width, out_height);
    if (!pixels) return fail("unable to decode image resource: the picture could not be scaled");

    // The image refers to the pixels without copying them, so the vector must outlive it and the
    // encoding.
    VipsObject image(vips_image_new_from_memory(pixels->data(), pixels->size(), out_width, out_height, 3,
                                                VIPS_FORMAT_UCHAR));
    if (!image.object) {
        vips_error_clear();
        return fail("unable to encode thumbnail: the picture could not be handed to the encoder");
    }
    VipsImage* upright = image.image();
    VipsObject turned;
    if (orientation != 1) {
        // The scaled pixels carry no metadata, so the orientation is set again for vips_autorot to
        // find. Orientation 6 turns 320 × 240 into 240 × 320, leaving the larger side at the
        // maximum.
        vips_image_set_int(image.image(), VIPS_META_ORIENTATION, orientation);
        VipsImage* out = nullptr;
        if (vips_autorot(image.image(), &out, nullptr) != 0) {
            vips_error_clear();
            return fail("unable to decode image resource: the orientation could not be applied");
        }
        // Held until write_jpeg returns, as upright is only a borrowed pointer.
        turned.object = out;
        upright = out;
    }

    // 6 and 7. Into the destination as 8-bit RGB JPEG.
    return write_jpeg(upright, destination_path);
}

}  // namespace kestrova::thumbnails
