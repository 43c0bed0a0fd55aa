/*
 * Runs bytes through an OpenSSL context and gives the SHA-256 raw or as hex text. A context is
 * ready once built, takes its input in pieces of whatever size, and is emptied again by finish.
 * The one-shot helpers and the file reader each fill a local context and end in
 * finish_file_digest, so equal bytes give equal text. A crypto failure aborts, while file errors
 * come back in the Result.
 */
#include "common/digest.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "common/io_error.hpp"

namespace kestrova {
namespace {

constexpr size_t FILE_BUFFER_SIZE = 1024 * 1024;

// SHA-256 of the default provider cannot fail short of a broken crypto library; going on
// would verify files against wrong digests, so stop instead.
[[noreturn]] void digest_unavailable(const char* step) {
    std::fprintf(stderr, "fatal: SHA-256 %s failed in the crypto library\n", step);
    std::abort();
}

void init_or_die(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) digest_unavailable("init");
}

// Closes the descriptor on each way out of sha256_file, including an exception from the buffer's
// allocation; copying is barred because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    init_or_die(ctx_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context, which EVP_MD_CTX_free accepts, so destroying it later
// does nothing.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

Sha256 Sha256::copy() const {
    Sha256 twin(EVP_MD_CTX_new());
    if (twin.ctx_ == nullptr) throw std::bad_alloc();
    if (EVP_MD_CTX_copy_ex(twin.ctx_, ctx_) != 1) digest_unavailable("copy");
    return twin;
}

void Sha256::update(std::span<const uint8_t> bytes) {
    // An empty span may carry a null pointer; returning here keeps it from OpenSSL and leaves the
    // digest as it was.
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_unavailable("update");
}

void Sha256::update(std::string_view bytes) {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
        digest_unavailable("finish");
    }
    // A finalised context takes no more input until it is initialised again.
    init_or_die(ctx_);
    return digest;
}

std::string finish_file_digest(Sha256& context) { return hex_encode(context.finish()); }

std::string sha256_hex(std::span<const uint8_t> bytes) {
    Sha256 context;
    context.update(bytes);
    return finish_file_digest(context);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 context;
    context.update(bytes);
    return finish_file_digest(context);
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error_text(errno));
    const FileDescriptor file(fd);

    std::vector<uint8_t> buffer(FILE_BUFFER_SIZE);
    Sha256 context;
    for (;;) {
        // A read may return less than the buffer holds, so just the n bytes received are hashed;
        // zero means the end of the file.
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        context.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    }
    return finish_file_digest(context);
}

}  // namespace kestrova
