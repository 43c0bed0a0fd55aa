#pragma once
// What the thumbnail code needs of the image library: starting it once for untrusted input,
// owning its objects, and encoding a picture as JPEG.

#include <optional>
#include <vector>

#include <vips/vips.h>

namespace kestrova::thumbnails {

using JpegBytes = std::vector<unsigned char>;

// Starts the library once per process: no operation cache (a file replaced since would answer
// with its old picture), and only the loaders fit for untrusted input. False when it cannot
// start.
bool vips_ready();

// Per-thread buffers of the image library are freed on the way out, as any thread may call.
struct VipsThreadScope {
    VipsThreadScope() = default;
    VipsThreadScope(const VipsThreadScope&) = delete;
    VipsThreadScope& operator=(const VipsThreadScope&) = delete;
    ~VipsThreadScope() { vips_thread_shutdown(); }
};

// One reference to an image-library object, dropped with it.
struct VipsObject {
    void* object = nullptr;
    VipsObject() = default;
    explicit VipsObject(void* o) : object(o) {}
    VipsObject(const VipsObject&) = delete;
    VipsObject& operator=(const VipsObject&) = delete;
    ~VipsObject() {
        if (object) g_object_unref(object);
    }
    VipsImage* image() const { return static_cast<VipsImage*>(object); }
    VipsSource* source() const { return static_cast<VipsSource*>(object); }
};

// Baseline JPEG of the picture at the quality given, metadata stripped; nothing when encoding
// fails (the library's error is cleared).
std::optional<JpegBytes> encode_jpeg(VipsImage* image, int quality);

}  // namespace kestrova::thumbnails
