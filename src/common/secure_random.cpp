#include "common/secure_random.hpp"

#include <atomic>
#include <cerrno>

#include <sys/random.h>

namespace kestrova {
namespace {

// getrandom blocks only until the kernel's pool is first seeded, then never fails for lack
// of entropy; short reads happen for large requests or on a signal.
bool os_random(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        filled += static_cast<size_t>(n);
    }
    return true;
}

std::atomic<SecureRandomSource> installed_source{nullptr};

}  // namespace

Status secure_random_bytes(std::span<uint8_t> out) {
    const SecureRandomSource source = installed_source.load();
    const bool ok = source != nullptr ? source(out) : os_random(out);
    if (!ok) return fail(std::string(SECURE_RANDOM_UNAVAILABLE));
    return {};
}

SecureRandomSource install_secure_random_source(SecureRandomSource source) {
    return installed_source.exchange(source);
}

}  // namespace kestrova
