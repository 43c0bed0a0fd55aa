// kestrova-thumbnail: makes one thumbnail in a process of its own, so that the application never
// decodes phone media itself. The application starts it once per thumbnail (see
// thumbnails/thumbnail_helper.hpp for the command line) and kills it when it runs too long.
//
//     kestrova-thumbnail MODE MAX_PIXEL_SIZE ADDRESS_SPACE_BYTES SOURCE DESTINATION

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "thumbnails/thumbnail_fallback.hpp"
#include "thumbnails/thumbnail_helper.hpp"
#include "thumbnails/thumbnail_writer.hpp"
#include "thumbnails/vips_support.hpp"

namespace {

using namespace kestrova::thumbnails;

template <class T>
bool parse_number(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Every decoding thread would otherwise reserve an address range of its own for the allocator,
// which the address-space limit counts; two ranges and two image threads keep a 48-megapixel
// HEIC well inside it.
constexpr int MALLOC_ARENAS = 2;
constexpr int IMAGE_THREADS = 2;

// Before anything of the source is read, so the limits hold for every decoder that runs after:
// the address space, and no core file (it would hold the decoded photo).
bool limit_process(std::uint64_t address_space_bytes) {
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return false;
    if (address_space_bytes == 0) return true;
    const rlimit limit{static_cast<rlim_t>(address_space_bytes), static_cast<rlim_t>(address_space_bytes)};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// How much of the start of a file is looked at for any picture data at all: every format the
// decoders read has its signature well inside it.
constexpr std::size_t LEADING_BYTES = 4096;

// Files the decoders must not see: an empty file makes libvips abort, and a large file of
// zeros (a sparse file, a failed copy) makes it try to map or allocate the whole length. Either
// holds no picture; the reason is said instead. Nothing when the file may hold one (or cannot be
// opened: the decoders then say why).
std::string_view without_picture_data(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    struct stat st;
    std::string_view reason;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char leading[LEADING_BYTES];
        const ssize_t got = st.st_size == 0 ? 0 : ::pread(fd, leading, sizeof leading, 0);
        if (st.st_size == 0) {
            reason = "unable to decode image resource: the file is empty";
        } else if (got > 0 && std::all_of(leading, leading + got, [](char byte) { return byte == 0; })) {
            reason = "unable to decode image resource: the file holds no picture data";
        }
    }
    ::close(fd);
    return reason;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: kestrova-thumbnail photo|video|fallback MAX_PIXEL_SIZE ADDRESS_SPACE_BYTES SOURCE "
                   "DESTINATION\n",
                   stderr);
        return HELPER_EXIT_USAGE;
    }
    const std::string_view mode = argv[1];
    std::uint32_t max_pixel_size = 0;
    std::uint64_t address_space = 0;
    if (!parse_number(argv[2], max_pixel_size) || max_pixel_size == 0 || !parse_number(argv[3], address_space) ||
        (mode != HELPER_MODE_PHOTO && mode != HELPER_MODE_VIDEO && mode != HELPER_MODE_FALLBACK)) {
        std::fputs("kestrova-thumbnail: invalid arguments\n", stderr);
        return HELPER_EXIT_USAGE;
    }
    if (!limit_process(address_space)) return HELPER_EXIT_LIMIT;
    ::mallopt(M_ARENA_MAX, MALLOC_ARENAS);
    if (vips_ready()) vips_concurrency_set(IMAGE_THREADS);

    const char* source = argv[4];
    const char* destination = argv[5];
    if (const auto reason = without_picture_data(source); !reason.empty()) {
        std::printf("%.*s\n", static_cast<int>(reason.size()), reason.data());
        return HELPER_EXIT_FAILED;
    }
    if (mode == HELPER_MODE_FALLBACK) {
        const auto written = write_fallback_thumbnail(source, destination, max_pixel_size);
        if (written) return 0;
        std::printf("%s\n", written.error().c_str());
        return HELPER_EXIT_FAILED;
    }
    const bool written =
        kestrova_write_linux_thumbnail(source, destination, max_pixel_size, mode == HELPER_MODE_VIDEO ? 1 : 0);
    return written ? 0 : HELPER_EXIT_FAILED;
}
