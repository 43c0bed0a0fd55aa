#pragma once
// A request body taken as it arrives instead of being held in memory. A route that writes its
// body somewhere (a chunk into its staging file) opens a sink from the request's head; the
// reader then hands it the bytes in order, in pieces of at most BODY_PIECE_SIZE out of one
// buffer its connection keeps, so a 16 MiB chunk costs no 16 MiB of memory and its bytes are on
// their way to the disk while the rest still comes. The request reaches its route once the whole
// body has been read, as any other, with the sink in place of the body.

#include <cstddef>
#include <string_view>

namespace kestrova::native_receiver {

inline constexpr std::size_t BODY_PIECE_SIZE = 262144;

class RequestBodySink {
public:
    virtual ~RequestBodySink() = default;

    // The next bytes of the body. A sink that cannot use them keeps its failure for its route
    // to answer once the body has been read; the reader reads on either way.
    virtual void take(std::string_view bytes) = 0;
};

}  // namespace kestrova::native_receiver
