#pragma once
// The photo and video types the system knows, in one table with a column per use: the content
// type a preview is sent with, the content type a restore download is sent with, the media type
// a file found by the import gets, and whether the desktop opens such a file with the default
// application. The uses have always answered differently for some types (a DNG is restored as
// "image/dng", imported as "image/x-adobe-dng", never previewed); each column keeps its answers.

#include <optional>
#include <string_view>

namespace kestrova::media_types {

struct MediaType {
    std::string_view extension;   // lower-case, no dot; empty: the row is known by its media type only
    std::string_view media_type;  // lower-case, as a phone names it; empty: known by its extension only
    std::string_view preview;     // by media type, else by extension; empty: no preview type
    std::string_view download;    // by media type; empty: sent as "application/octet-stream"
    std::string_view import;      // by extension; empty: not imported
    bool open = false;            // by extension: opened with the default application (given a media signature)
};

inline constexpr MediaType TABLE[] = {
    // extension, media type, preview, download, import, open
    {"jpg", "image/jpeg", "image/jpeg", "image/jpeg", "image/jpeg", true},
    {"jpeg", "image/jpeg", "image/jpeg", "image/jpeg", "image/jpeg", true},
    {"", "image/jpg", "image/jpeg", "image/jpeg", "", false},
    {"png", "image/png", "image/png", "image/png", "image/png", true},
    {"heic", "image/heic", "image/heic", "image/heic", "image/heic", true},
    {"heif", "image/heif", "image/heif", "image/heif", "image/heif", true},
    {"dng", "image/dng", "", "image/dng", "image/x-adobe-dng", true},
    {"mov", "video/quicktime", "video/quicktime", "video/quicktime", "video/quicktime", true},
    {"mp4", "video/mp4", "video/mp4", "video/mp4", "video/mp4", true},
    {"m4v", "video/x-m4v", "video/x-m4v", "video/x-m4v", "video/x-m4v", true},
    // Opened by the desktop only.
    {"jpe", "", "", "", "", true},
    {"jfif", "", "", "", "", true},
    {"gif", "", "", "", "", true},
    {"webp", "", "", "", "", true},
    {"tif", "", "", "", "", true},
    {"tiff", "", "", "", "", true},
    {"cr2", "", "", "", "", true},
    {"nef", "", "", "", "", true},
    {"arw", "", "", "", "", true},
    {"hif", "", "", "", "", true},
    {"avif", "", "", "", "", true},
    {"cr3", "", "", "", "", true},
    {"qt", "", "", "", "", true},
    {"3gp", "", "", "", "", true},
    {"3g2", "", "", "", "", true},
    {"avi", "", "", "", "", true},
    {"mkv", "", "", "", "", true},
    {"webm", "", "", "", "", true},
};

// The column's value in the first row whose key is the given lower-case text and whose column
// is filled; none for an empty key or when no row answers.
std::optional<std::string_view> preview_by_media_type(std::string_view media_type);
std::optional<std::string_view> preview_by_extension(std::string_view extension);
std::optional<std::string_view> download_by_media_type(std::string_view media_type);
std::optional<std::string_view> import_by_extension(std::string_view extension);
bool opens_with_system(std::string_view extension);

}  // namespace kestrova::media_types
