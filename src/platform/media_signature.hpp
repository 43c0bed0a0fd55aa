#pragma once
// Telling photos and videos from everything else by what a file is, not only by its name. Files
// under a backup space came from a phone: only photos and videos are handed to the default
// application, so nothing the phone sent is ever launched or handed to an interpreter.

#include <filesystem>
#include <string_view>

namespace kestrova::platform {

// What opening a regular file does with it.
enum class FileOpening { open_with_default_application, reveal_in_folder };

// Media only: not executable by anyone, not a ".desktop" entry, a photo or video extension
// and a leading signature of a photo or video format. Anything unreadable is revealed.
FileOpening file_opening_for(const std::filesystem::path& canonical_file);

// Whether the leading bytes are those of a photo or video format (JPEG, PNG, GIF, WebP, TIFF
// and the raw formats built on it, HEIF/HEIC/AVIF, MP4/MOV/3GP, AVI, Matroska/WebM).
bool has_media_signature(std::string_view leading_bytes);

}  // namespace kestrova::platform
