/*
 * Computes the SHA-256 digests used in pairing, one for a code and one for a whole request. Both
 * feed a shared domain label, the key, a label for the kind of digest, the content, and the key
 * again. Variable pieces are preceded by their length and JSON values by a type byte, so different
 * inputs do not run together into the same byte stream. The order and framing are part of the
 * result: any change to them gives different digests for the same input.
 */
#include "native_receiver/pairing/pairing_digest.hpp"

#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "common/protocol_constants.hpp"

namespace kestrova::native_receiver::pairing {
namespace {

// Writes the value as eight bytes, most significant first, whatever the machine's own byte order.
// The loop fills from the end: 258 becomes six zero bytes, then 1, then 2.
void update_u64(Sha256& digest, std::uint64_t value) {
    std::array<uint8_t, 8> bytes{};
    for (int i = 7; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
    digest.update(bytes);
}

void update_byte(Sha256& digest, char byte) { digest.update(std::string_view(&byte, 1)); }

}  // namespace

// The length in front keeps neighbours apart: "ab" followed by "c" and "a" followed by "bc" would
// otherwise feed the same three bytes.
void update_digest_bytes(Sha256& digest, std::string_view bytes) {
    update_u64(digest, bytes.size());
    digest.update(bytes);
}

void update_canonical_json_digest(Sha256& digest, const nlohmann::json& value) {
    // Work still to feed, last item on top: a value, or an object key (fed framed).
    using Item = std::variant<const nlohmann::json*, const std::string*>;
    // An explicit stack replaces recursion, so deeply nested input does not use up the call stack.
    // It holds pointers into value, which must stay unchanged until the loop ends.
    std::vector<Item> pending{&value};
    while (!pending.empty()) {
        const Item item = pending.back();
        pending.pop_back();
        if (const auto* key = std::get_if<const std::string*>(&item)) {
            update_digest_bytes(digest, **key);
            continue;
        }
        const nlohmann::json& node = *std::get<const nlohmann::json*>(item);
        switch (node.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            update_byte(digest, 'n');
            break;
        case nlohmann::json::value_t::boolean:
            update_byte(digest, 'b');
            // Feeds the byte values 1 and 0, not the characters.
            update_byte(digest, node.get<bool>() ? 1 : 0);
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            update_byte(digest, 'd');
            // Fed as the serialized text, so 1 and 1.0 give different digests although they are
            // equal as numbers.
            update_digest_bytes(digest, node.dump());
            break;
        case nlohmann::json::value_t::string:
            update_byte(digest, 's');
            update_digest_bytes(digest, node.get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::binary:
            // Never produced by the JSON reader; fed as its bytes so it still cannot collide.
            update_byte(digest, 'x');
            update_u64(digest, node.get_binary().size());
            digest.update(std::span<const uint8_t>(node.get_binary().data(), node.get_binary().size()));
            break;
        case nlohmann::json::value_t::array: {
            update_byte(digest, 'a');
            // The element count marks where the array ends, so [[1],2] and [[1,2]] differ.
            update_u64(digest, node.size());
            // Pushed from last to first, so that the first element is on top and is fed first.
            for (auto it = node.rbegin(); it != node.rend(); ++it) pending.emplace_back(&*it);
            break;
        }
        case nlohmann::json::value_t::object: {
            // The object's own order is ascending byte order of the keys.
            update_byte(digest, 'o');
            update_u64(digest, node.size());
            const auto& entries = node.get_ref<const nlohmann::json::object_t&>();
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                // The value goes in before its key, so the key comes out first. For
                // {"a":1,"b":null} the feed is 'o', the count 2, "a" framed, 'd' with "1" framed,
                // "b" framed, 'n'.
                pending.emplace_back(&it->second);
                pending.emplace_back(&it->first);
            }
            break;
        }
        }
    }
}

std::string pairing_code_digest(std::string_view key, std::string_view trimmed_code) {
    Sha256 digest;
    digest.update(PAIRING_DIGEST_DOMAIN_LABEL);
    update_digest_bytes(digest, key);
    // This label is what separates a code digest from a request digest made with the same key.
    update_digest_bytes(digest, PAIRING_CODE_DIGEST_LABEL);
    update_digest_bytes(digest, trimmed_code);
    update_digest_bytes(digest, key);
    return finish_file_digest(digest);
}

std::string pairing_request_digest(std::string_view key, const nlohmann::json& normalized_request) {
    Sha256 digest;
    digest.update(PAIRING_DIGEST_DOMAIN_LABEL);
    update_digest_bytes(digest, key);
    update_digest_bytes(digest, PAIRING_REQUEST_DIGEST_LABEL);
    update_canonical_json_digest(digest, normalized_request);
    update_digest_bytes(digest, key);
    return finish_file_digest(digest);
}

}  // namespace kestrova::native_receiver::pairing
