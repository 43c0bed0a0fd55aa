// Arbitrary bytes as a stored resource payload, and as a text to write: a record that reads
// must write the untyped value's text and read back equal, and a string must come out as the
// untyped value's dump writes it (stray bytes replaced alike), since answers are written as
// text where they used to be dumped.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "native_receiver/records/resource.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::size_t plain_run_bytewise(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++i;
    }
    return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    check(json::plain_run_length(text) == plain_run_bytewise(text));
    std::string literal;
    json::append_string_literal(literal, text);
    check(literal == nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    const auto resource = native_receiver::read_native_resource(text);
    if (!resource) {
        check(!resource.error().empty());
        return 0;
    }
    const std::string written = json::write_ascending(*resource);
    check(written == json::to_value(*resource).dump());
    const auto again = native_receiver::read_native_resource(written);
    check(again && *again == *resource);
    return 0;
}
