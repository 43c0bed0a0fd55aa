#pragma once
// What the receiver benchmarks share: a loaded core on a scratch backup folder with its TLS
// identity, as the harness runs the receiver, and standard error silenced while the clients
// run (the receiver log's copy there would drown the figures).

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "common/result.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/tls_identity.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::bench {

struct BenchReceiver {
    std::filesystem::path backup_root;
    native_receiver::NativeReceiverCore core;  // not shared yet: a bench may pair a phone first
    native_receiver::NativeTlsIdentity identity;
};

// The core of the backup folder `backup_root` as the harness loads it.
inline Result<native_receiver::NativeReceiverCore> load_bench_core(const std::filesystem::path& backup_root) {
    return native_receiver::NativeReceiverCore::load_with_archive_rule(
        "https://127.0.0.1:8765", backup_root, native_receiver::receiver_metadata_folder(backup_root) / "tmp", "Bench",
        "Bench", std::nullopt, "yyyy-mm");
}

// The backup folder "space" and the TLS folder "tls" in `scratch`; the core knows the key's
// fingerprint. None (the failure printed) when either cannot be made.
inline std::optional<BenchReceiver> load_bench_receiver(const std::filesystem::path& scratch) {
    const auto backup_root = scratch / "space";
    std::filesystem::create_directories(backup_root);
    auto loaded = load_bench_core(backup_root);
    if (!loaded) {
        std::cerr << loaded.error() << "\n";
        return std::nullopt;
    }
    auto identity = native_receiver::load_or_create_tls_identity(scratch / "tls", loaded->receiver_id, "127.0.0.1", {});
    if (!identity) {
        std::cerr << identity.error() << "\n";
        return std::nullopt;
    }
    loaded->tls_public_key_sha256 = identity->fingerprint;
    return BenchReceiver{backup_root, std::move(*loaded), std::move(*identity)};
}

// Standard error goes to /dev/null from construction until restore() or the end of scope.
class SilencedStderr {
public:
    SilencedStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_, STDERR_FILENO);
    }
    ~SilencedStderr() { restore(); }
    SilencedStderr(const SilencedStderr&) = delete;
    SilencedStderr& operator=(const SilencedStderr&) = delete;

    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(null_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
    int null_ = -1;
};

}  // namespace kestrova::bench
