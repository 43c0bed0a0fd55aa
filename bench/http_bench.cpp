// GET /health throughput of the receiver over keep-alive TLS on loopback, with 1 and 8
// concurrent clients, next to this machine's `openssl speed` figures for what a TLS request
// costs (the handshake's ECDSA P-256 signature and X25519 exchange, AES-128-GCM records).
//
// The receiver runs in this process as the harness runs it: a loaded core on a scratch backup
// folder, the route table, the public TLS accept loop with its per-connection workers and the
// receiver log (written to the folder's receiver.log; its standard-error copy is silenced while
// the clients run). Each client keeps its connection until the receiver closes it after 200
// requests, then connects again, as a phone would. A second pair of runs drops the log lines,
// to show what they cost (each takes the core mutex and appends to the file). Prints figures;
// never fails on a time.
//
//     http_bench [SECONDS_PER_RUN]   (default 5)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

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

struct RunResult {
    std::uint64_t requests = 0;
    std::uint64_t connections = 0;
    std::uint64_t failures = 0;
    double seconds = 0;
};

RunResult run_clients(std::uint16_t port, int clients, std::chrono::seconds duration) {
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> failures{0};
    const auto started = Clock::now();
    const auto deadline = started + duration;
    std::vector<std::thread> threads;
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (Clock::now() < deadline) {
                testing::LoopbackClient client(port, testing::LoopbackClient::Mode::Tls);
                if (!client.connected()) {
                    ++failures;
                    continue;
                }
                ++connections;
                for (;;) {
                    if (Clock::now() >= deadline) return;
                    if (!client.send(request)) break;
                    const auto answer = client.receive_answer(std::chrono::seconds(5));
                    if (!answer || answer->status != 200) {
                        ++failures;
                        break;
                    }
                    ++requests;
                    if (answer->header("Connection") == "close") break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    RunResult result;
    result.requests = requests;
    result.connections = connections;
    result.failures = failures;
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
}

void print_openssl_speed() {
    std::cout << "\nopenssl speed on this machine (one core):\n" << std::flush;
    const char* commands[] = {
        "openssl speed -seconds 2 ecdsap256 2>/dev/null | tail -2",
        "openssl speed -seconds 2 ecdhx25519 2>/dev/null | tail -2",
        "openssl speed -seconds 2 -evp aes-128-gcm 2>/dev/null | tail -2",
    };
    for (const char* command : commands) {
        if (std::system(command) != 0) std::cout << "  (" << command << " failed)\n";
        std::cout << std::flush;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testing::ScratchFolder scratch;
    auto receiver = bench::load_bench_receiver(scratch.path());
    if (!receiver) return 1;
    const NativeTlsIdentity& identity = receiver->identity;
    const SharedCore core = share_core(std::move(receiver->core));

    bench::SilencedStderr silenced;

    // As the receiver runs, and once more with the log lines dropped: what the log costs.
    struct Row {
        std::string what;
        int clients;
        RunResult result;
    };
    std::vector<Row> rows;
    for (const bool with_log : {true, false}) {
        ConnectionServices services = receiver_connection_services(core);
        if (!with_log) services.log = [](const std::string&) {};
        auto listener = bind_public_listener(0, std::nullopt);
        if (!listener || !configure_public_listener(listener->get())) return 1;
        const std::uint16_t port = local_port(listener->get()).value();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::thread loop(tls_accept_loop, std::move(*listener), std::move(services), stop,
                         std::make_shared<TlsConfigurationLock>(identity.server_config), AcceptLoopOptions{});
        for (const int clients : {1, 8}) {
            rows.push_back(Row{with_log ? "receiver" : "no log lines", clients,
                               run_clients(port, clients, std::chrono::seconds(seconds))});
        }
        stop->store(true);
        if (const int wake = testing::connect_loopback(port); wake >= 0) ::close(wake);
        loop.join();
    }
    silenced.restore();

#ifdef NDEBUG
    const char* build = "optimised build";
#else
    const char* build = "debug build (figures are far below a release build's)";
#endif
    std::cout << fmt::format("GET /health over keep-alive TLS on loopback, {} s per run, {}:\n", seconds, build);
    for (const auto& [what, clients, result] : rows) {
        std::cout << fmt::format("  {:<12} {} client{}: {:>9.0f} requests/s  ({} requests, {} TLS connections, "
                                 "{} failures)\n",
                                 what, clients, clients == 1 ? " " : "s", result.requests / result.seconds,
                                 result.requests, result.connections, result.failures);
    }
    print_openssl_speed();
    return 0;
}
