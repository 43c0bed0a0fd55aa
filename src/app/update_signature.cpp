/*
 * Checks and makes update signatures and public keys in minisign's text layout, wrapped in one
 * more layer of Base64. Reading goes from the outer Base64 to lines and from there to binary
 * fields, whose tag and length are checked before use. The package is hashed with BLAKE2b-512 and
 * the Ed25519 signature covers that digest; a second signature covers the first one joined with
 * the trusted comment. Signing builds the same fields in the same order, so a change to the layout
 * on one side must be made on the other.
 */
#include "app/update_signature.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "common/digest.hpp"
#include "common/fault_injection.hpp"
#include "common/io_error.hpp"

namespace kestrova::app_updates {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Blake2bDigest = std::array<std::uint8_t, 64>;

// The text behind this prefix is covered by neither signature, and the parsers do no more than
// check that the prefix is there.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t chunk = std::uint32_t{bytes[i]} << 16;
        if (n > 1) chunk |= std::uint32_t{bytes[i + 1]} << 8;
        if (n > 2) chunk |= bytes[i + 2];
        // n bytes fill n + 1 characters and the rest is padding. The single byte 0x4D becomes the
        // chunk 0x4D0000, whose first two 6-bit values are 19 and 16, giving "TQ==".
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? ALPHABET[(chunk >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::string base64_encode(std::string_view text) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Padded standard Base64 only; nothing for any other character or a wrong length.
std::optional<Bytes> base64_decode(std::string_view text) {
    // An empty text passes and decodes to no bytes; callers refuse it through their line count or
    // length checks.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t chunk = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            std::uint32_t value = 0;
            // Padding counts only in the last two places of the last group. Anywhere else "=" goes
            // to the alphabet search, which does not find it, or meets the padding test below.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++padding;
            } else if (padding > 0) {
                return std::nullopt;
            } else {
                // The search stops at 64 because the array also holds the terminating zero, which
                // must not be accepted as a character.
                const char* found = std::find(ALPHABET, ALPHABET + 64, c);
                if (found == ALPHABET + 64) return std::nullopt;
                value = static_cast<std::uint32_t>(found - ALPHABET);
            }
            chunk = (chunk << 6) | value;
        }
        // Each padding character drops one byte: "TQ==" gives the chunk 0x4D0000 and, with two
        // paddings, only 0x4D is kept.
        out.push_back(static_cast<std::uint8_t>(chunk >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(chunk >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(chunk));
    }
    return out;
}

// The lines of a decoded file, without their "\n" (or "\r\n"); a final line end is optional.
std::vector<std::string_view> file_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", while an
    // empty line in the middle is kept and counts.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The Base64 outer layer, then the file's lines.
Result<std::vector<std::string>> decoded_lines(std::string_view text) {
    // The text must be bare Base64: even a line end after it is outside the alphabet and makes the
    // decoding fail.
    auto decoded = base64_decode(text);
    if (!decoded) return fail("it is not Base64");
    const std::string_view file(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    // Copied into strings, because the views point into `decoded`, which is gone when the function
    // returns.
    std::vector<std::string> lines;
    for (auto line : file_lines(file)) lines.emplace_back(line);
    return lines;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Returns false both for a signature that does not match and for a failure to set up the check, so
// a caller treats either as a refusal.
bool ed25519_verify(const UpdatePublicKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // Ed25519 hashes internally, so OpenSSL wants no digest named here and takes the message in a
    // single call.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Compared with 1 because OpenSSL may report an error as a negative number, which would read
    // as true.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<Bytes> ed25519_sign(EVP_PKEY& key, std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Goes in as the room in the buffer and comes back as the length written, hence the comparison
    // with 64 afterwards.
    std::size_t size = 64;
    Bytes signature(size);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, &key) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 || size != 64) {
        return fail("unable to sign: the key is not an Ed25519 private key");
    }
    return signature;
}

// BLAKE2b-512 of a file read from offset 0 through one buffer.
Result<Blake2bDigest> blake2b_of_file(int fd) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
        return fail("unable to read the update package: BLAKE2b-512 is unavailable");
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    off_t offset = 0;
    for (;;) {
        // Reading by offset leaves the descriptor's own position alone, and a short read merely
        // moves `offset` by what arrived.
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("unable to read the update package: {}", os_error_text(errno)));
        }
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    Blake2bDigest digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
    return digest;
}

// The id is the start of the SHA-256 of the raw public key, so the same key yields the same id in
// the public key text and in each signature.
Result<UpdateKeyId> key_id_of(EVP_PKEY& key) {
    std::array<std::uint8_t, 32> raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(&key, raw.data(), &size) != 1 || size != raw.size()) {
        return fail("the key is not an Ed25519 key");
    }
    Sha256 sha;
    sha.update(std::span<const std::uint8_t>(raw));
    const auto digest = sha.finish();
    UpdateKeyId id{};
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

std::string key_id_hex(const UpdateKeyId& id) {
    // The bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
    std::string out;
    // minisign prints the id as a little-endian 64-bit number.
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

}  // namespace

Result<UpdatePublicKey> parse_update_public_key(std::string_view text) {
    const auto invalid = [](std::string_view why) { return fail(fmt::format("invalid update public key: {}", why)); };
    auto lines = decoded_lines(text);
    if (!lines) return invalid(lines.error());
    if (lines->size() != 2 || !(*lines)[0].starts_with(UNTRUSTED_PREFIX)) {
        return invalid("it is not a comment line and a key line");
    }
    auto key = base64_decode((*lines)[1]);
    // 42 bytes are the 2-byte tag, the 8-byte key id and the 32-byte key; the copies below rely on
    // this length.
    if (!key || key->size() != 42) return invalid("the key line is malformed");
    if ((*key)[0] != 'E' || (*key)[1] != 'd') return invalid("it is not an Ed25519 key");
    UpdatePublicKey out;
    std::copy_n(key->begin() + 2, 8, out.key_id.begin());
    std::copy_n(key->begin() + 10, 32, out.key.begin());
    return out;
}

// Returns the trusted comment, and only after both signatures have matched. The cheap checks of
// layout and key id come first, so a malformed text fails before the whole package is read.
Result<std::string> verify_update_signature(int fd, const UpdatePublicKey& key, std::string_view signature_text) {
    const auto invalid = [](std::string_view why) { return fail(fmt::format("invalid update signature: {}", why)); };
    auto lines = decoded_lines(signature_text);
    if (!lines) return invalid(lines.error());
    if (lines->size() != 4 || !(*lines)[0].starts_with(UNTRUSTED_PREFIX) ||
        !(*lines)[2].starts_with(TRUSTED_PREFIX)) {
        return invalid("it is not the four lines of a signature file");
    }
    auto signature = base64_decode((*lines)[1]);
    // 74 bytes are the 2-byte tag, the 8-byte key id and the 64-byte signature, which therefore
    // starts at offset 10.
    if (!signature || signature->size() != 74) return invalid("the signature line is malformed");
    // The second letter differs in case from the "d" of a public key line. This tag marks a
    // signature over the BLAKE2b digest, which is what gets checked below.
    if ((*signature)[0] != 'E' || (*signature)[1] != 'D') {
        return invalid("only prehashed Ed25519 signatures are accepted");
    }
    auto global = base64_decode((*lines)[3]);
    if (!global || global->size() != 64) return invalid("the trusted comment's signature is malformed");
    // The id proves nothing by itself; comparing it gives a clearer error than a failed check
    // would when the key is a different one.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2)) {
        return fail("update signature was made with another key");
    }

    // A view into `signature`, which must stay alive and unchanged until both checks are done.
    const std::span<const std::uint8_t> package_signature(signature->data() + 10, 64);
    auto digest = blake2b_of_file(fd);
    if (!digest) return fail(std::move(digest.error()));
    if (!ed25519_verify(key, package_signature, *digest)) return fail("update signature does not match the package");

    const std::string_view comment = std::string_view((*lines)[2]).substr(TRUSTED_PREFIX.size());
    // The signed message is the 64 signature bytes followed by the comment, so a 12-character
    // comment makes 76 bytes. This ties the comment to its package: moved to another signature, it
    // no longer matches.
    Bytes signed_comment(package_signature.begin(), package_signature.end());
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key, *global, signed_comment)) return fail("update signature does not match the package");
    return std::string(comment);
}

Result<std::string> update_public_key_text(EVP_PKEY& key) {
    auto id = key_id_of(key);
    if (!id) return fail(fmt::format("unable to encode the update public key: {}", id.error()));
    std::array<std::uint8_t, 32> raw{};
    std::size_t size = raw.size();
    // key_id_of has already made this same call with a 32-byte buffer and succeeded.
    EVP_PKEY_get_raw_public_key(&key, raw.data(), &size);
    // Tag, key id and key, in the order and lengths that parse_update_public_key cuts apart.
    Bytes line = {'E', 'd'};
    line.insert(line.end(), id->begin(), id->end());
    line.insert(line.end(), raw.begin(), raw.end());
    const std::string file = fmt::format("{}minisign public key {}\n{}\n", UNTRUSTED_PREFIX, key_id_hex(*id),
                                         base64_encode(line));
    return base64_encode(file);
}

Result<std::string> sign_update_package(const std::filesystem::path& package, EVP_PKEY& key,
                                        std::string_view trusted_comment) {
    // A line feed would add a line to the four that verification expects. A carriage return at the
    // end would be stripped on reading, and the comment would no longer match its signature.
    if (trusted_comment.find('\n') != std::string_view::npos || trusted_comment.find('\r') != std::string_view::npos) {
        return fail("unable to sign the update package: the trusted comment holds a line break");
    }
    auto id = key_id_of(key);
    if (!id) return fail(fmt::format("unable to sign the update package: {}", id.error()));
    auto file = sys::open(package, O_RDONLY);
    if (!file) return fail(fmt::format("unable to sign the update package: {}", file.error().text()));
    auto digest = blake2b_of_file(file->get());
    if (!digest) return fail(std::move(digest.error()));
    auto signature = ed25519_sign(key, *digest);
    if (!signature) return fail(std::move(signature.error()));
    // Must be built exactly as in verify_update_signature: the raw first signature, without tag or
    // key id, and then the comment without its prefix.
    Bytes signed_comment = *signature;
    signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
    auto global = ed25519_sign(key, signed_comment);
    if (!global) return fail(std::move(global.error()));

    Bytes line = {'E', 'D'};
    line.insert(line.end(), id->begin(), id->end());
    line.insert(line.end(), signature->begin(), signature->end());
    // The four lines are the untrusted comment, the package signature with tag and id, the trusted
    // comment, and the bare 64-byte signature over it.
    const std::string text = fmt::format("{}signature from kestrova-release secret key\n{}\n{}{}\n{}\n", UNTRUSTED_PREFIX,
                                         base64_encode(line), TRUSTED_PREFIX, trusted_comment, base64_encode(*global));
    return base64_encode(text);
}

}  // namespace kestrova::app_updates
