/*
 * Makes a pairing code by drawing secure random bytes until the value is below the limit and the
 * code differs from the current one; a failed draw ends the loop with its error.
 */
#include "native_receiver/core/pairing_code.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "common/secure_random.hpp"

namespace kestrova::native_receiver {

Result<std::string> new_pairing_code(std::string_view current_code) {
    for (;;) {
        std::array<uint8_t, 4> bytes{};
        if (auto drawn = secure_random_bytes(bytes); !drawn) return fail(std::move(drawn.error()));
        uint32_t value = 0;
        std::memcpy(&value, bytes.data(), sizeof value);
        if (value >= PAIRING_CODE_DRAW_LIMIT) continue;
        // A draw of 1000042 leaves 42, written as 000042.
        auto code = fmt::format("{:06}", value % 1'000'000U);
        if (code == current_code) continue;
        return code;
    }
}

}  // namespace kestrova::native_receiver
