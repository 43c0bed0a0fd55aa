/*
 * Starts the image library at most once per process and encodes pictures into JPEG bytes that the
 * caller owns.
 */
#include "thumbnails/vips_support.hpp"

#include <mutex>

namespace kestrova::thumbnails {

bool vips_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        if (VIPS_INIT("kestrova") != 0) return;
        vips_cache_set_max(0);
        // Media come from phones: decode them only with the loaders fit for untrusted input.
        vips_block_untrusted_set(TRUE);
        // Set last, so a failed start stays false for later callers and is not tried again.
        ready = true;
    });
    return ready;
}

std::optional<JpegBytes> encode_jpeg(VipsImage* image, int quality) {
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_jpegsave_buffer(image, &buffer, &length, "Q", quality, "strip", TRUE, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    const auto* first = static_cast<const unsigned char*>(buffer);
    JpegBytes bytes(first, first + length);
    // The library allocated this buffer with GLib, so it is freed here once copied.
    g_free(buffer);
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

}  // namespace kestrova::thumbnails
