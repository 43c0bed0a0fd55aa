// Memory of the receiver's connections, as the process's resident set size (VmRSS) shows it:
// at the start, while many TLS clients hold chunk uploads open, and after they have gone.
//
//   1. 42 clients without a token each send the head of a 16 MiB chunk and 1 MiB of its body,
//      then hold the connection (24 are admitted, the others shut at once). No body may be
//      read or buffered for them.
//   2. 24 clients with a phone's token each send a whole 16 MiB chunk (the upload is unknown,
//      so each is read in full and then answered 404), three rounds. The memory their bodies
//      took must go back once the connections end.
//   3. 24 phones' clients each send a whole 16 MiB chunk of a resource of one manifest, which
//      is written into its staging file as it arrives: what accepted chunks take while they
//      come, and that it goes back too.
//
// The receiver runs in this process as the harness runs it (a loaded core, the route table,
// the public TLS accept loop); the clients share one copy of the chunk, taken before the start
// figure. Prints figures; never fails on them. Meaningful in an optimised build without
// sanitizers (their allocator keeps freed memory in quarantine).
//
//     connection_memory_bench

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/identifiers.hpp"
#include "bench_receiver.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/listeners.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_folder.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::native_receiver;
using namespace std::chrono_literals;
using Client = testing::LoopbackClient;

constexpr std::size_t CHUNK = 16777216;
const std::string CHUNK_HEAD = "PUT /api/v1/uploads/u/resources/r/chunk?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n";

double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

// The largest RSS seen while it runs.
class PeakSampler {
public:
    PeakSampler()
        : thread_([this] {
              while (!done_.load()) {
                  const double now = rss_mib();
                  if (now > peak_.load()) peak_.store(now);
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    double finish() {
        done_.store(true);
        thread_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

double settled_rss() {
    std::this_thread::sleep_for(1s);  // workers reaped, connections closed on both sides
    return rss_mib();
}

}  // namespace

int main() {
    testing::ScratchFolder scratch;
    auto receiver = bench::load_bench_receiver(scratch.path());
    if (!receiver) return 1;
    const std::string token = random_token().value();
    receiver->core.token_hashes[token_hash(token)] = "phone-1";
    native_receiver::NativeDevice device;
    device.client_device_id = "phone-1";
    device.client_device_name = "Bench iPhone";
    device.paired_at = "2025-01-01T00:00:00Z";
    receiver->core.devices.emplace("phone-1", device);
    const SharedCore core = share_core(std::move(receiver->core));
    bench::SilencedStderr silenced;

    auto listener = bind_public_listener(0, std::nullopt);
    if (!listener || !configure_public_listener(listener->get())) return 1;
    const std::uint16_t port = local_port(listener->get()).value();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread loop(tls_accept_loop, std::move(*listener), receiver_connection_services(core), stop,
                     std::make_shared<TlsConfigurationLock>(receiver->identity.server_config), AcceptLoopOptions{});

    const std::string chunk(CHUNK, 'c');
    const std::string some_body(1048576, 'c');
    {
        Client warm(port, Client::Mode::Tls);  // one request first: the loop's own allocations
        warm.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        (void)warm.receive_answer();
    }
    const double start = settled_rss();

    // 1. Heads without a token.
    std::vector<std::unique_ptr<Client>> held;
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    PeakSampler heads_sampler;
    for (int i = 0; i < 42; ++i) held.push_back(std::make_unique<Client>(port, Client::Mode::Tls));
    for (auto& client : held) {
        senders.emplace_back([&, raw = client.get()] {
            if (!raw->connected()) return;
            raw->send(CHUNK_HEAD + "Content-Length: 16777216\r\n\r\n");
            raw->send(some_body);
            const auto answer = raw->receive_answer(3s);
            if (answer && answer->status == 401) ++refused;
        });
    }
    for (auto& sender : senders) sender.join();
    senders.clear();
    std::this_thread::sleep_for(500ms);
    const double heads_open = rss_mib();
    const double heads_peak = heads_sampler.finish();
    held.clear();
    const double heads_closed = settled_rss();

    // 2. Whole chunks with a token, three rounds.
    struct Round {
        double peak = 0;
        double after = 0;
        int answered = 0;
    };
    std::vector<Round> rounds;
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> answered{0};
        PeakSampler sampler;
        for (int i = 0; i < 24; ++i) {
            senders.emplace_back([&] {
                Client client(port, Client::Mode::Tls);
                if (!client.connected()) return;
                client.send(CHUNK_HEAD + "Authorization: Bearer " + token + "\r\nContent-Length: 16777216\r\n\r\n");
                client.send(chunk);
                const auto answer = client.receive_answer(30s);
                if (answer && answer->status == 404) ++answered;
            });
        }
        for (auto& sender : senders) sender.join();
        senders.clear();
        const double peak = sampler.finish();
        rounds.push_back(Round{peak, settled_rss(), answered.load()});
    }

    // 3. Accepted chunks, one resource each.
    constexpr int PHONES = 24;
    nlohmann::json resources = nlohmann::json::array();
    const std::string digest = sha256_hex(chunk);
    for (int i = 0; i < PHONES; ++i) {
        resources.push_back({{"resource_id", fmt::format("r-{}", i)},
                             {"filename", fmt::format("CLIP_{}.MOV", i)},
                             {"size", CHUNK},
                             {"sha256", digest},
                             {"resource_type", "video"},
                             {"media_type", "video/quicktime"}});
    }
    const std::string manifest = nlohmann::json{{"device_id", "phone-1"}, {"resources", resources}}.dump();
    std::string upload_id;
    {
        Client opener(port, Client::Mode::Tls);
        opener.send(fmt::format("POST /api/v1/manifest HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                "Content-Length: {}\r\n\r\n{}",
                                token, manifest.size(), manifest));
        const auto opened = opener.receive_answer(30s);
        if (opened && opened->status == 200) upload_id = nlohmann::json::parse(opened->body).value("upload_id", "");
    }
    std::atomic<int> written{0};
    PeakSampler accepted_sampler;
    for (int i = 0; i < PHONES && !upload_id.empty(); ++i) {
        senders.emplace_back([&, i] {
            Client client(port, Client::Mode::Tls);
            if (!client.connected()) return;
            client.send(fmt::format("PUT /api/v1/uploads/{}/resources/r-{}/chunk?offset=0 HTTP/1.1\r\nHost: "
                                    "127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: 16777216\r\n\r\n",
                                    upload_id, i, token));
            client.send(chunk);
            const auto answer = client.receive_answer(60s);
            if (answer && answer->status == 200) ++written;
        });
    }
    for (auto& sender : senders) sender.join();
    senders.clear();
    const double accepted_peak = accepted_sampler.finish();
    const double accepted_after = settled_rss();

    stop->store(true);
    if (const int wake = testing::connect_loopback(port); wake >= 0) ::close(wake);
    loop.join();
    silenced.restore();

#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
    const char* build = "optimised build";
#else
    const char* build = "debug or sanitizer build: its allocator keeps freed memory, figures are not meaningful";
#endif
    std::cout << fmt::format("Receiver memory (VmRSS, MiB) over TLS on loopback, {}:\n", build);
    std::cout << fmt::format("  start (after one request)                          {:8.1f}\n", start);
    std::cout << fmt::format("  42 chunk heads without a token, 1 MiB body each:   peak {:8.1f}, held open {:8.1f}, "
                             "closed {:8.1f}  ({} answered 401)\n",
                             heads_peak, heads_open, heads_closed, refused.load());
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        std::cout << fmt::format("  round {}: 24 whole 16 MiB chunks with a token:      peak {:8.1f}, after "
                                 "{:8.1f}  ({} read and answered 404)\n",
                                 i + 1, rounds[i].peak, rounds[i].after, rounds[i].answered);
    }
    std::cout << fmt::format("  24 accepted 16 MiB chunks, written as they come:   peak {:8.1f}, after {:8.1f}  ({} "
                             "answered 200)\n",
                             accepted_peak, accepted_after, written.load());
    return 0;
}
