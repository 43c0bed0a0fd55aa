/*
 * Answers lookups in the media type table by scanning its rows in order, with find serving the
 * four that return a content type. Keys are compared exactly, so "JPG" matches nothing.
 */
#include "common/media_types.hpp"

namespace kestrova::media_types {
namespace {

std::optional<std::string_view> find(std::string_view key, std::string_view MediaType::*by,
                                     std::string_view MediaType::*column) {
    // Without this, an empty extension would match the "image/jpg" row, whose extension is empty.
    if (key.empty()) return std::nullopt;
    for (const MediaType& row : TABLE) {
        // A matching row with an empty column is passed over, so "dng" has no preview although its
        // row exists.
        if (row.*by == key && !(row.*column).empty()) return row.*column;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> preview_by_media_type(std::string_view media_type) {
    return find(media_type, &MediaType::media_type, &MediaType::preview);
}

std::optional<std::string_view> preview_by_extension(std::string_view extension) {
    return find(extension, &MediaType::extension, &MediaType::preview);
}

std::optional<std::string_view> download_by_media_type(std::string_view media_type) {
    return find(media_type, &MediaType::media_type, &MediaType::download);
}

std::optional<std::string_view> import_by_extension(std::string_view extension) {
    return find(extension, &MediaType::extension, &MediaType::import);
}

bool opens_with_system(std::string_view extension) {
    if (extension.empty()) return false;
    for (const MediaType& row : TABLE) {
        if (row.extension == extension && row.open) return true;
    }
    return false;
}

}  // namespace kestrova::media_types
