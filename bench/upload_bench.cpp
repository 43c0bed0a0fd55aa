// Upload throughput end to end over loopback TLS: a phone's manifest, 16 MiB chunks and the
// finishes, 1 GiB in all, as one file and as four files sent in parallel, next to this
// machine's ceilings measured in the same run: AES-128-GCM (`openssl speed -evp aes-128-gcm`,
// the cipher of the TLS records), SHA-256 (every byte is hashed once), and a plain sequential
// write of 1 GiB with an fsync per 16 MiB to the same disk (the chunk route syncs every chunk).
// The figure that matters is the ratio of the upload rate to the slowest ceiling. A disk shared
// with other work swings from one second to the next, so its figure is taken right before and
// right after every upload and the ratio is to their mean; the rows are run several times and
// the median ratio is the row's figure.
//
// Two more figures put the upload rate in its place: the transport, the same phones sending the
// same chunks to the receiver's connection layer whose route drops the bytes (what loopback TLS
// with this client allows at all), and the core mutex as a status poll sees it during the
// uploads: how long a lock of it waited, taken every 2 ms (a chunk's commit holds it).
//
// The receiver runs in this process as the harness runs it: a loaded core on a scratch backup
// folder under $TMPDIR (default /tmp), the route table with the upload routes, the public TLS
// accept loop and its connection workers, and the receiver log (its standard-error copy is
// silenced while the phones run). Each phone keeps one connection, as the app does. Prints
// figures; never fails on a time. Every run's files are deleted once it is measured.
//
//     upload_bench [MIB_IN_ALL [ROUNDS]]   (default 1024 and 3)

#include <algorithm>
#include <array>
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
#include "native_receiver/server/request_body_sink.hpp"
#include "native_receiver/server/tls_identity.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "bench_figures.hpp"
#include "bench_receiver.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_folder.hpp"

namespace {

using kestrova::bench::median;
using namespace kestrova;
using namespace kestrova::native_receiver;
using kestrova::bench::Clock;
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
    double rate() const { return static_cast<double>(bytes) / seconds; }
};

// How long a lock of the core mutex waited, taken every 2 ms while it lives.
class CoreMutexProbe {
public:
    explicit CoreMutexProbe(SharedCore core) : core_(std::move(core)), thread_([this] { run(); }) {}
    ~CoreMutexProbe() { stop(); }

    // p50, p99 and the longest wait in milliseconds.
    std::array<double, 3> stop() {
        if (thread_.joinable()) {
            done_.store(true);
            thread_.join();
        }
        if (waits_.empty()) return {0, 0, 0};
        std::sort(waits_.begin(), waits_.end());
        const auto at = [&](double share) { return waits_[static_cast<std::size_t>(share * (waits_.size() - 1))]; };
        return {at(0.5), at(0.99), waits_.back()};
    }

private:
    void run() {
        while (!done_.load()) {
            const auto asked = Clock::now();
            if (auto held = core_->lock()) {
                waits_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    SharedCore core_;
    std::atomic<bool> done_{false};
    std::vector<double> waits_;
    std::thread thread_;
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

// The connection layer with one route that drops every body as it comes: the transport alone.
class DroppedBody final : public RequestBodySink {
public:
    void take(std::string_view) override {}
};

ConnectionServices dropping_services() {
    ConnectionServices services;
    services.router = [](HttpRequest, const std::string&) { return HttpResponse::json(200, json::object()); };
    services.log = [](const std::string&) {};
    services.body_limit = [](std::string_view, std::string_view) { return CHUNK; };
    services.body_sink = [](const HttpRequest&, std::uint64_t) { return std::make_shared<DroppedBody>(); };
    return services;
}

// `files` phones in parallel, each sending `file_bytes` in 16 MiB chunks to the dropping route.
UploadRun run_transport(std::uint16_t port, int files, std::uint64_t file_bytes, std::uint64_t seed) {
    std::atomic<int> failures{0};
    std::vector<std::string> blocks;
    for (int i = 0; i < files; ++i) blocks.push_back(block_of(CHUNK, seed + static_cast<std::uint64_t>(i)));
    const auto started = Clock::now();
    std::vector<std::thread> phones;
    for (int i = 0; i < files; ++i) {
        phones.emplace_back([&, i] {
            PhoneConnection phone(port);
            const std::string_view block = blocks[static_cast<std::size_t>(i)];
            for (std::uint64_t offset = 0; offset < file_bytes; offset += CHUNK) {
                const auto sent = phone.call("PUT", "/dropped", block.substr(0, std::min(CHUNK, file_bytes - offset)));
                if (!sent || sent->status != 200) {
                    ++failures;
                    return;
                }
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
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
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

    // The ceilings of the processor first, on a quiet receiver.
    const auto tls = openssl_aes_gcm_rate();
    const double sha = sha256_rate(total);

    const auto tls_config = std::make_shared<TlsConfigurationLock>(identity.server_config);
    auto listener = bind_public_listener(0, std::nullopt);
    auto dropping = bind_public_listener(0, std::nullopt);
    if (!listener || !configure_public_listener(listener->get()) || !dropping ||
        !configure_public_listener(dropping->get())) {
        return 1;
    }
    const std::uint16_t port = local_port(listener->get()).value();
    const std::uint16_t dropping_port = local_port(dropping->get()).value();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread loop(tls_accept_loop, std::move(*listener), receiver_connection_services(core), stop, tls_config,
                     AcceptLoopOptions{});
    std::thread dropping_loop(tls_accept_loop, std::move(*dropping), dropping_services(), stop, tls_config,
                              AcceptLoopOptions{});

    bench::SilencedStderr silenced;
    struct Row {
        int files;
        UploadRun run;
        std::optional<double> disk;  // mean of the figures before and after
        UploadRun transport;
        std::array<double, 3> mutex_waits;
    };
    std::vector<Row> rows;
    std::uint64_t seed = 1;
    const auto log_path = receiver_metadata_folder(backup_root) / "logs" / "receiver.log";
    for (int round = 0; round < rounds; ++round) {
        for (const int files : {1, 4}) {
            const std::uint64_t per_file = (total / static_cast<std::uint64_t>(files) + CHUNK - 1) / CHUNK * CHUNK;
            Row row{files, {}, std::nullopt, {}, {}};
            row.transport = run_transport(dropping_port, files, per_file, seed);
            const auto disk_before = sequential_write_rate(scratch.path(), total);
            const std::size_t log_from = read_all(log_path).size();
            {
                CoreMutexProbe probe(core);
                row.run = run_upload(port, files, per_file, seed);
                row.mutex_waits = probe.stop();
            }
            const std::string log = read_all(log_path);
            row.run.write_seconds = logged_seconds(log, log_from, "write_chunk_file_done ", "elapsed_ms=");
            row.run.verify_seconds = logged_seconds(log, log_from, "finish_resource upload_id", "verification_elapsed_ms=");
            // The files are measured; their room goes back before the next write.
            std::error_code ignored;
            std::filesystem::remove_all(backup_root / "2024", ignored);
            const auto disk_after = sequential_write_rate(scratch.path(), total);
            if (disk_before && disk_after) row.disk = (*disk_before + *disk_after) / 2;
            rows.push_back(row);
            seed += 10;
        }
    }
    silenced.restore();

    stop->store(true);
    for (const std::uint16_t woken : {port, dropping_port}) {
        if (const int wake = testing::connect_loopback(woken); wake >= 0) ::close(wake);
    }
    loop.join();
    dropping_loop.join();

#ifdef NDEBUG
    const char* build = "optimised build";
#else
    const char* build = "debug build (figures are far below a release build's)";
#endif
    std::cout << fmt::format("Upload over loopback TLS, {} MiB in all, 16 MiB chunks, backup folder in {}, {}, "
                             "{} rounds:\n",
                             total / MIB, scratch.path().parent_path().string(), build, rounds);
    const double cpu_slowest = tls ? std::min(sha, *tls) : sha;
    for (const int files : {1, 4}) {
        std::vector<double> ratios;
        std::vector<double> of_transport;
        std::cout << fmt::format("  {} file{}:\n", files, files == 1 ? "" : "s");
        for (const Row& row : rows) {
            if (row.files != files) continue;
            const double slowest = row.disk ? std::min(cpu_slowest, *row.disk) : cpu_slowest;
            ratios.push_back(row.run.rate() / slowest);
            of_transport.push_back(row.run.rate() / row.transport.rate());
            std::cout << fmt::format(
                "    upload {}  ({:.2f} s{}), {:.2f} of the slowest ceiling ({}); {:.2f} of the transport ({})\n",
                rate_text(row.run.rate()), row.run.seconds,
                row.run.failures ? fmt::format(", {} failed", row.run.failures) : std::string(), ratios.back(),
                rate_text(slowest), of_transport.back(), rate_text(row.transport.rate()));
            std::cout << fmt::format(
                "      disk write + fsync around it {}; receiver time summed over the files: chunk writes with "
                "their syncs {:.2f} s, finish verifications {:.2f} s; core mutex wait p50 {:.2f} ms, p99 {:.2f} "
                "ms, longest {:.2f} ms\n",
                row.disk ? rate_text(*row.disk) : std::string("(write failed)"), row.run.write_seconds,
                row.run.verify_seconds, row.mutex_waits[0], row.mutex_waits[1], row.mutex_waits[2]);
        }
        std::cout << fmt::format("    median: {:.2f} of the slowest ceiling, {:.2f} of the transport\n",
                                 median(ratios), median(of_transport));
    }
    std::cout << "Ceilings on this machine, same run (one core each):\n";
    std::cout << "  TLS records, AES-128-GCM (openssl speed, 16 KiB): "
              << (tls ? rate_text(*tls) : std::string("(openssl speed failed)")) << "\n";
    std::cout << "  SHA-256:                                          " << rate_text(sha) << "\n";
    std::cout << "  sequential write + fsync per 16 MiB, same disk:   per row, above\n";
    return 0;
}
