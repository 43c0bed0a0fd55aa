// What the desktop's local status of one backup space costs with a large library (a store of N
// verified resources, bench_store.hpp), once with its receiver running (the receiver's live
// status, taken from a core loaded on the same folder, is merged in), again with that core
// committing a chunk's checkpoint between two polls (as while a phone uploads), and once with it
// stopped (everything read from the folder). The front end asks for it every second. Each is printed
// with its target; figures only, nothing here passes or fails.
//
//     local_status_bench [N]   (default 100000)

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "bench_figures.hpp"
#include "bench_receiver.hpp"
#include "bench_store.hpp"
#include "desktop/status/backup_space_local_status.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/server/receiver_status.hpp"
#include "support/scratch_folder.hpp"

namespace {

using kestrova::bench::median;
using namespace kestrova;
using namespace kestrova::native_receiver;
namespace fs = std::filesystem;
using kestrova::bench::Clock;

// Median and slowest of `runs` statuses, each after `between` (untimed).
std::pair<double, double> measure(const settings::BackupSpace& space, const std::optional<NativeReceiverStatus>& live,
                                  int runs, const std::function<void()>& between = [] {}) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        between();
        const auto started = Clock::now();
        auto status = desktop::backup_space_local_status(space, live);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!status) {
            std::cerr << "local_status_bench: " << status.error() << "\n";
            std::exit(1);
        }
    }
    return {median(samples), *std::max_element(samples.begin(), samples.end())};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100'000;
    testing::ScratchFolder scratch;
    const fs::path root = scratch / "space";
    fs::create_directories(root);
    bench::write_bench_store(root, n);

    const settings::BackupSpace space{.id = "space-bench", .name = "Bench", .path = root.string()};

    std::optional<NativeReceiverStatus> live;
    bench::SilencedStderr silenced;
    auto core = bench::load_bench_core(root);
    silenced.restore();
    if (!core) {
        std::cerr << "local_status_bench: " << core.error() << "\n";
        return 1;
    }
    const NativeReceiverStatusSource source{.base_url = "https://127.0.0.1:8765",
                                            .port = 8765,
                                            .started_at = std::chrono::steady_clock::now(),
                                            .backup_root = root};
    live = receiver_status(source, status_snapshot(*core));

    fmt::print("local_status_bench: the local status of one space with {} resources\n", n);
    const auto running = measure(space, live, 30);
    fmt::print("  {:<40} {:>9.2f} ms (slowest {:.2f} ms)  target <= 2 ms at 100k\n", "receiver running", running.first,
               running.second);
    // While a phone uploads, the receiver commits a chunk's checkpoint (a resource row) between
    // two polls: the store has changed, its base has not.
    const std::string chunked = bench::bench_resource(root, 0).resource_id;
    const auto uploading = measure(space, live, 30, [&] {
        if (auto saved = core->save_resource_state(chunked); !saved) {
            std::cerr << "local_status_bench: " << saved.error() << "\n";
            std::exit(1);
        }
    });
    fmt::print("  {:<40} {:>9.2f} ms (slowest {:.2f} ms)  target <= 2 ms at 100k\n",
               "receiver running, a chunk between polls", uploading.first, uploading.second);
    const auto stopped = measure(space, std::nullopt, 10);
    fmt::print("  {:<40} {:>9.2f} ms (slowest {:.2f} ms)  target <= 10 ms at 100k\n", "receiver stopped",
               stopped.first, stopped.second);
    return 0;
}
