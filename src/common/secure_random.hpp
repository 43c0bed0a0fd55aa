#pragma once
// The operating system's secure random source, behind a seam so tests can make it fail.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace kestrova {

inline constexpr std::string_view SECURE_RANDOM_UNAVAILABLE =
    "system secure random source is unavailable";

// Fills every byte, or fails with SECURE_RANDOM_UNAVAILABLE (nothing partial is used).
Status secure_random_bytes(std::span<uint8_t> out);

// A replacement source: returns false when it cannot fill `out`.
using SecureRandomSource = bool (*)(std::span<uint8_t> out);

// Installs a source for every thread and returns the one it replaces; nullptr puts the
// operating system's source back. Meant for tests.
SecureRandomSource install_secure_random_source(SecureRandomSource source);

// Installs a source for the lifetime of a scope.
class ScopedSecureRandomSource {
public:
    explicit ScopedSecureRandomSource(SecureRandomSource source)
        : previous_(install_secure_random_source(source)) {}
    ~ScopedSecureRandomSource() { install_secure_random_source(previous_); }
    ScopedSecureRandomSource(const ScopedSecureRandomSource&) = delete;
    ScopedSecureRandomSource& operator=(const ScopedSecureRandomSource&) = delete;

private:
    SecureRandomSource previous_;
};

}  // namespace kestrova
