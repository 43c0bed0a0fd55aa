// Arbitrary Range header values against arbitrary file sizes: the parser must never accept a
// range outside the file, and whatever it refuses it refuses with a client error.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "native_receiver/server/preview.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova::native_receiver;
    if (size < 9) return 0;
    std::uint64_t file_size = 0;
    std::memcpy(&file_size, data, sizeof file_size);
    // Small sizes matter most (ranges clamp at the end of the file); the flag byte picks them.
    if (data[8] & 1) file_size %= 4096;
    const std::string_view header(reinterpret_cast<const char*>(data) + 9, size - 9);
    const bool absent = (data[8] & 2) != 0;

    const auto range = parse_range_header(absent ? std::nullopt : std::optional(header), file_size);
    if (!range) {
        const auto status = range.error().status;
        check(status == 400 || status == 416 || (status == 404 && file_size == 0));
        check(!range.error().message.empty());
        return 0;
    }
    check(file_size > 0);
    check(range->start <= range->end);
    check(range->end < file_size);
    if (!range->partial) check(range->start == 0 && range->end == file_size - 1);
    if (absent) check(!range->partial);
    return 0;
}
