#include "platform/media_signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "common/fault_injection.hpp"
#include "common/media_types.hpp"
#include "common/text.hpp"

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

// Major brands of the ISO media files that hold photos or video.
constexpr std::string_view MEDIA_BRANDS[] = {
    "heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "avif", "avis",
    "isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "M4V ", "M4VH", "M4VP",
    "qt  ", "3gp4", "3gp5", "3gp6", "3g2a", "3g2b", "3g2c", "mmp4", "crx ", "MSNV", "XAVC",
};

constexpr std::size_t SIGNATURE_BYTES = 64;

}  // namespace

bool has_media_signature(std::string_view b) {
    auto at = [&](std::size_t offset, std::string_view magic) {
        return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic;
    };
    using namespace std::string_view_literals;
    if (at(0, "\xFF\xD8\xFF"sv)) return true;                           // JPEG
    if (at(0, "\x89PNG\r\n\x1A\n"sv)) return true;                      // PNG
    if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return true;            // GIF
    if (at(0, "RIFF"sv) && (at(8, "WEBP"sv) || at(8, "AVI "sv))) return true;
    if (at(0, "II*\0"sv) || at(0, "MM\0*"sv)) return true;              // TIFF, DNG, CR2, NEF, ARW
    if (at(0, "\x1A\x45\xDF\xA3"sv)) return true;                       // Matroska, WebM
    if (at(4, "ftyp"sv) && b.size() >= 12) {                            // ISO media: HEIF, MP4, MOV
        const std::string_view brand = b.substr(8, 4);
        for (const auto known : MEDIA_BRANDS) {
            if (brand == known) return true;
        }
        return false;
    }
    // Older QuickTime movies begin with one of these atoms instead of "ftyp".
    return at(4, "moov"sv) || at(4, "mdat"sv) || at(4, "wide"sv) || at(4, "pnot"sv);
}

FileOpening file_opening_for(const fs::path& canonical_file) {
    // The extension with its dot, or nothing.
    const std::string extension = ascii_lowercase(canonical_file.extension().string());
    if (extension.empty() || !media_types::opens_with_system(std::string_view(extension).substr(1))) {
        return FileOpening::reveal_in_folder;
    }

    // Non-blocking, so a FIFO put in place of the file cannot hold the command.
    const int fd = ::open(canonical_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FileOpening::reveal_in_folder;
    sys::Fd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileOpening::reveal_in_folder;
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return FileOpening::reveal_in_folder;
    std::array<char, SIGNATURE_BYTES> buffer{};
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return has_media_signature(std::string_view(buffer.data(), filled)) ? FileOpening::open_with_default_application
                                                                        : FileOpening::reveal_in_folder;
}

}  // namespace kestrova::platform
