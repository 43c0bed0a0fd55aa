#pragma once
// SHA-256 over OpenSSL: an incremental context, its lower-case hex form, and the digest of
// a whole file read in one streaming pass.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct evp_md_ctx_st;

namespace kestrova {

using Sha256Digest = std::array<uint8_t, 32>;

// A moved-from context may only be destroyed or assigned to.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // A second context that has seen the same bytes, to go on from there on its own.
    Sha256 copy() const;

    void update(std::span<const uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed so far; the context then starts over, empty.
    Sha256Digest finish();

private:
    explicit Sha256(evp_md_ctx_st* ctx) : ctx_(ctx) {}
    evp_md_ctx_st* ctx_;
};

// Finishes the context: 64 lower-case hex digits, two per byte, high half first.
std::string finish_file_digest(Sha256& context);

std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Reads the file to its end through one 1 MiB buffer (memory does not grow with the file)
// and returns its digest as 64 lower-case hex digits. On failure the error is the system's
// text of the failed open or read, unchanged: "No such file or directory (os error 2)".
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace kestrova
