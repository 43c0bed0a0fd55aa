#include "native_receiver/library/library_cursor.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrova::native_receiver::library {
namespace {

constexpr std::string_view CURSOR_INVALID = "library resource cursor is invalid";
// Far above any real cursor; the request head bounds it anyway.
constexpr std::size_t MAX_CURSOR_JSON_BYTES = 64 * 1024;

}  // namespace

Status check_library_resource_cursor(const LibraryResourceCursor& cursor) {
    // The JSON writer would replace bad bytes, and a cursor that no longer names its row would
    // page from the wrong place.
    for (const std::string* text : {&cursor.sort, &cursor.primary, &cursor.secondary, &cursor.resource_id}) {
        if (!is_valid_utf8(*text)) {
            return fail(fmt::format("unable to encode library resource cursor: {}", "text is not valid UTF-8"));
        }
    }
    return {};
}

Result<std::string> encode_library_resource_cursor(const LibraryResourceCursor& cursor) {
    if (auto checked = check_library_resource_cursor(cursor); !checked) return fail(std::move(checked.error()));
    return base64url_encode(json::write(cursor));
}

Result<LibraryResourceCursor> decode_library_resource_cursor(std::string_view token) {
    const auto bytes = base64url_decode(trim(token));
    if (!bytes) return fail(std::string(CURSOR_INVALID));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The record reader also takes the array form; a cursor is only ever an object.
    if (json::Reader(text).peek() != '{') return fail(std::string(CURSOR_INVALID));
    auto cursor = json::read<LibraryResourceCursor>(text, json::ReadOptions{.max_bytes = MAX_CURSOR_JSON_BYTES});
    if (!cursor) return fail(std::string(CURSOR_INVALID));
    return std::move(*cursor);
}

}  // namespace kestrova::native_receiver::library
