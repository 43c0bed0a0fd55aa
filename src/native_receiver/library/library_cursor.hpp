#pragma once
// The listing's keyset cursor: the position after the last row of a page, handed to clients as
// an opaque token (compact JSON, base64url without padding). The receiver keeps no paging
// state, so the token carries all of it.

#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::native_receiver::library {

struct LibraryResourceCursor {
    std::string sort;         // the sort text of the request that made it
    std::string primary;      // the row's value of the sort column, as text
    std::string secondary;    // the row's updated_at; empty for the received order
    std::string resource_id;  // the row's id, the final tie-break

    bool operator==(const LibraryResourceCursor&) const = default;
};

constexpr auto json_record(std::type_identity<LibraryResourceCursor>) {
    using T = LibraryResourceCursor;
    using json::field;
    return json::record<T>("LibraryResourceCursor",
                           field("sort", &T::sort),
                           field("primary", &T::primary),
                           field("secondary", &T::secondary),
                           field("resource_id", &T::resource_id));
}

// The wire form. Fails only when a text is not valid UTF-8 and so cannot go into JSON.
Result<std::string> encode_library_resource_cursor(const LibraryResourceCursor& cursor);
// That failure alone, without the encoding: a page checks the position of each of its rows
// and encodes only the last, the one it hands out.
Status check_library_resource_cursor(const LibraryResourceCursor& cursor);

// The cursor a client sent back (white space around it is dropped). Any fault in the encoding
// or in the object reads "library resource cursor is invalid".
Result<LibraryResourceCursor> decode_library_resource_cursor(std::string_view token);

}  // namespace kestrova::native_receiver::library
