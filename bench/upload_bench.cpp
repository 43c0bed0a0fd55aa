// Upload throughput end to end over loopback TLS: a phone's manifest, 16 MiB chunks and the
// finishes, 1 GiB in all, as one file and as four files sent in parallel, next to this
// machine's ceilings measured in the same run: AES-128-GCM (`openssl speed -evp aes-128-gcm`,
// the cipher of the TLS records), SHA-256 (finish hashes every byte once), and a plain
// sequential write of 1 GiB with an fsync per 16 MiB to the same disk (the chunk route syncs
// every chunk). The figure that matters is the ratio of the upload rate to the slowest ceiling.
//
// The receiver runs in this process as the harness runs it: a loaded core on a scratch backup
// folder under $TMPDIR (default /tmp), the route table with the upload routes, the public TLS
// accept loop and its connection workers, and the receiver log (its standard-error copy is
// silenced while the phones run). Each phone keeps one connection, as the app does. Prints
// figures; never fails on a time.
//
//     upload_bench [MIB_IN_ALL]   (default 1024)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/identifiers.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/listeners.hpp"
#include "native_receiver/server/tls_identity.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "bench_receiver.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_folder.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::native_receiver;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t CHUNK = 16 * MIB;
constexpr std::string_view TOKEN = "ks2-benchbenchbenchbenchbenchbenchbenchbench";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string block_of(std::size_t length, std::uint64_t seed) {
    std::string bytes(length, '\0');
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::size_t i = 0; i < length; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (std::size_t j = 0; j < 8 && i + j < length; ++j) bytes[i + j] = static_cast<char>(state >> (8 * j));
    }
    return bytes;
}

// One phone's connection; reconnects when the receiver closes it.
class PhoneConnection {
public:
    explicit PhoneConnection(std::uint16_t port) : port_(port) {}

    std::optional<testing::HttpAnswer> call(std::string_view method, std::string_view target, std::string_view body) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!client_ || !client_->connected()) {
                client_ = std::make_unique<testing::LoopbackClient>(port_, testing::LoopbackClient::Mode::Tls);
            }
            const std::string head = fmt::format(
                "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n", method,
                target, TOKEN, body.size());
            if (client_->send(head) && client_->send(body)) {
                auto answer = client_->receive_answer(std::chrono::seconds(120));
                if (answer) {
                    if (answer->header("Connection") == "close") client_.reset();
                    return answer;
                }
            }
            client_.reset();
        }
        return std::nullopt;
    }

private:
    std::uint16_t port_;
    std::unique_ptr<testing::LoopbackClient> client_;
};

struct UploadRun {
    double seconds = 0;
    std::uint64_t bytes = 0;
    int failures = 0;
    double write_seconds = 0;   // chunk writes and syncs, summed over the phones
    double verify_seconds = 0;  // finish verifications, summed
};

// The sum of the numbers after `key` on the receiver log's lines that contain `event`, from
// byte `from` on, in seconds.
double logged_seconds(const std::string& log, std::size_t from, std::string_view event, std::string_view key) {
    double total_ms = 0;
    for (std::size_t at = log.find(event, from); at != std::string::npos; at = log.find(event, at + 1)) {
        const auto line_end = log.find('\n', at);
        const auto value = log.find(key, at);
        if (value == std::string::npos || value > line_end) continue;
        total_ms += std::atof(log.c_str() + value + key.size());
    }
    return total_ms / 1000.0;
}

std::string read_all(const std::filesystem::path& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

// `files` phones in parallel, each one file of `file_bytes` (a repeated 16 MiB block, different
// per file), from the manifest to its finish.
UploadRun run_upload(std::uint16_t port, int files, std::uint64_t file_bytes, std::uint64_t seed) {
    std::atomic<int> failures{0};
    std::vector<std::string> blocks;
    std::vector<std::string> digests;
    for (int i = 0; i < files; ++i) {
        blocks.push_back(block_of(CHUNK, seed + static_cast<std::uint64_t>(i)));
        Sha256 digest;
        for (std::uint64_t sent = 0; sent < file_bytes; sent += CHUNK) {
            digest.update(std::string_view(blocks.back()).substr(0, std::min(CHUNK, file_bytes - sent)));
        }
        digests.push_back(finish_file_digest(digest));
    }
    const auto started = Clock::now();
    std::vector<std::thread> phones;
    for (int i = 0; i < files; ++i) {
        phones.emplace_back([&, i] {
            PhoneConnection phone(port);
            const std::string resource_id = fmt::format("bench-{}-{}", seed, i);
            const json manifest = {
                {"device_id", "phone-1"},
                {"resources",
                 json::array({{{"resource_id", resource_id},
                               {"filename", fmt::format("BENCH_{}.MOV", i)},
                               {"size", file_bytes},
                               {"sha256", digests[static_cast<std::size_t>(i)]},
                               {"resource_type", "video"},
                               {"media_type", "video/quicktime"},
                               {"captured_at", "2024-05-06T07:08:09Z"}}})}};
            const auto opened = phone.call("POST", "/api/v1/manifest", manifest.dump());
            if (!opened || opened->status != 200) {
                std::cerr << "manifest failed: " << (opened ? opened->body : std::string("no answer")) << "\n";
                ++failures;
                return;
            }
            const std::string upload_id = json::parse(opened->body)["upload_id"];
            const std::string_view block = blocks[static_cast<std::size_t>(i)];
            for (std::uint64_t offset = 0; offset < file_bytes; offset += CHUNK) {
                const auto sent = phone.call(
                    "PUT", fmt::format("/api/v1/uploads/{}/resources/{}/chunk?offset={}", upload_id, resource_id, offset),
                    block.substr(0, std::min(CHUNK, file_bytes - offset)));
                if (!sent || sent->status != 200) {
                    std::cerr << "chunk failed: " << (sent ? sent->body : std::string("no answer")) << "\n";
                    ++failures;
                    return;
                }
            }
            const auto done =
                phone.call("POST", fmt::format("/api/v1/uploads/{}/resources/{}/finish", upload_id, resource_id), "");
            if (!done || done->status != 200) {
                std::cerr << "finish failed: " << (done ? done->body : std::string("no answer")) << "\n";
                ++failures;
            }
        });
    }
    for (auto& phone : phones) phone.join();
    return {seconds_since(started), file_bytes * static_cast<std::uint64_t>(files), failures.load()};
}

// AES-128-GCM bytes per second at 16 KiB records, from `openssl speed`; none when it fails.
std::optional<double> openssl_aes_gcm_rate() {
    FILE* pipe = ::popen("openssl speed -seconds 2 -evp aes-128-gcm 2>/dev/null", "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
    const auto line = output.rfind("AES-128-GCM");
    if (line == std::string::npos) return std::nullopt;
    const std::string row = output.substr(line, output.find('\n', line) - line);
    // The last column is 16384-byte blocks, in thousands of bytes per second ("2244739.07k").
    const auto last = row.find_last_of(' ');
    if (last == std::string::npos) return std::nullopt;
    const double thousands = std::atof(row.c_str() + last + 1);
    return thousands > 0 ? std::optional(thousands * 1000.0) : std::nullopt;
}

double sha256_rate(std::uint64_t bytes) {
    const std::string block = block_of(CHUNK, 99);
    Sha256 digest;
    const auto started = Clock::now();
    for (std::uint64_t done = 0; done < bytes; done += CHUNK) digest.update(block);
    (void)digest.finish();
    return static_cast<double>(bytes) / seconds_since(started);
}

// A plain sequential write of `bytes` with an fsync after every 16 MiB, into `folder`.
std::optional<double> sequential_write_rate(const std::filesystem::path& folder, std::uint64_t bytes) {
    const auto path = folder / "sequential-write";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    const std::string block = block_of(CHUNK, 98);
    const auto started = Clock::now();
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < bytes; done += CHUNK) {
        std::size_t left = block.size();
        while (ok && left > 0) {
            const ssize_t n = ::write(fd, block.data() + (block.size() - left), left);
            ok = n > 0;
            if (ok) left -= static_cast<std::size_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
    }
    const double seconds = seconds_since(started);
    ::close(fd);
    std::filesystem::remove(path);
    if (!ok) return std::nullopt;
    return static_cast<double>(bytes) / seconds;
}

std::string rate_text(double bytes_per_second) { return fmt::format("{:8.1f} MiB/s", bytes_per_second / MIB); }

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t total = (argc > 1 ? std::max(64, std::atoi(argv[1])) : 1024) * MIB;
    testing::ScratchFolder scratch;
    auto receiver = bench::load_bench_receiver(scratch.path());
    if (!receiver) return 1;
    const auto& backup_root = receiver->backup_root;
    const NativeTlsIdentity& identity = receiver->identity;
    NativeReceiverCore& loaded = receiver->core;
    // The phone, paired as a pairing leaves it.
    NativeDevice phone;
    phone.client_device_id = "phone-1";
    phone.client_device_name = "Bench iPhone";
    phone.paired_at = "2025-01-01T00:00:00Z";
    loaded.devices.emplace("phone-1", phone);
    loaded.token_hashes.emplace(token_hash(TOKEN), "phone-1");
    if (auto saved = loaded.save(); !saved) {
        std::cerr << saved.error() << "\n";
        return 1;
    }
    const SharedCore core = share_core(std::move(loaded));

    // The ceilings first, on a quiet receiver.
    const auto tls = openssl_aes_gcm_rate();
    const double sha = sha256_rate(total);
    const auto disk = sequential_write_rate(scratch.path(), total);

    auto listener = bind_public_listener(0, std::nullopt);
    if (!listener || !configure_public_listener(listener->get())) return 1;
    const std::uint16_t port = local_port(listener->get()).value();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread loop(tls_accept_loop, std::move(*listener), receiver_connection_services(core), stop,
                     std::make_shared<TlsConfigurationLock>(identity.server_config), AcceptLoopOptions{});

    bench::SilencedStderr silenced;
    struct Row {
        int files;
        UploadRun run;
    };
    std::vector<Row> rows;
    std::uint64_t seed = 1;
    const auto log_path = receiver_metadata_folder(backup_root) / "logs" / "receiver.log";
    for (const int files : {1, 4}) {
        const std::uint64_t per_file = (total / static_cast<std::uint64_t>(files) + CHUNK - 1) / CHUNK * CHUNK;
        const std::size_t log_from = read_all(log_path).size();
        UploadRun run = run_upload(port, files, per_file, seed);
        const std::string log = read_all(log_path);
        run.write_seconds = logged_seconds(log, log_from, "write_chunk_file_done ", "elapsed_ms=");
        run.verify_seconds = logged_seconds(log, log_from, "finish_resource upload_id", "verification_elapsed_ms=");
        rows.push_back({files, run});
        seed += 10;
    }
    silenced.restore();

    stop->store(true);
    if (const int wake = testing::connect_loopback(port); wake >= 0) ::close(wake);
    loop.join();

#ifdef NDEBUG
    const char* build = "optimised build";
#else
    const char* build = "debug build (figures are far below a release build's)";
#endif
    std::cout << fmt::format("Upload over loopback TLS, {} MiB in all, 16 MiB chunks, backup folder in {}, {}:\n",
                             total / MIB, scratch.path().parent_path().string(), build);
    double slowest = sha;
    if (tls) slowest = std::min(slowest, *tls);
    if (disk) slowest = std::min(slowest, *disk);
    for (const auto& [files, run] : rows) {
        const double rate = static_cast<double>(run.bytes) / run.seconds;
        std::cout << fmt::format("  {} file{}: {}  ({:.2f} s{}), {:.2f} of the slowest ceiling\n", files,
                                 files == 1 ? " " : "s", rate_text(rate), run.seconds,
                                 run.failures ? fmt::format(", {} failed", run.failures) : std::string(),
                                 rate / slowest);
        std::cout << fmt::format("           receiver time summed over the files: chunk writes with their syncs "
                                 "{:.2f} s, finish verifications {:.2f} s\n",
                                 run.write_seconds, run.verify_seconds);
    }
    std::cout << "Ceilings on this machine, same run (one core each):\n";
    std::cout << "  TLS records, AES-128-GCM (openssl speed, 16 KiB): "
              << (tls ? rate_text(*tls) : std::string("(openssl speed failed)")) << "\n";
    std::cout << "  SHA-256:                                          " << rate_text(sha) << "\n";
    std::cout << "  sequential write + fsync per 16 MiB, same disk:   "
              << (disk ? rate_text(*disk) : std::string("(write failed)")) << "\n";
    std::cout << "  slowest:                                          " << rate_text(slowest) << "\n";
    return 0;
}
