// Where a loaded receiver's memory goes, for a store of N verified resources (bench_store.hpp):
// the resident memory after a start, the heap in use and the heap held free, and what each
// part of the core holds, found by letting go of the parts one after the other and reading the
// heap in use before and after. Runs the start in a fresh process so its memory is its own.
// Figures only; nothing here passes or fails.
//
//     start_memory_bench [N] [folder]   (default 100000; an existing store in folder is reused)

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench_receiver.hpp"
#include "bench_store.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "support/scratch_folder.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::native_receiver;
namespace fs = std::filesystem;

// The key carries its colon ("VmRSS:") and has to open the line; strtod skips the blanks after it
// and stops before the unit. The kernel gives kB, so 204800 comes back as 200. A key that opens no
// line gives 0.
double status_mib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
    }
    return 0;
}

// malloc counts the blocks it maps on their own in hblkhd and not in uordblks, so a large table
// would be missing without the sum.
double heap_in_use_mib() { return static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd) / (1 << 20); }
double heap_free_mib() { return static_cast<double>(mallinfo2().fordblks) / (1 << 20); }

// A negative third value leaves the per-resource column out: the default -1, but also a part after
// which the heap had grown.
void row(std::string_view what, double mib, double per_resource_bytes = -1) {
    if (per_resource_bytes < 0) {
        fmt::print("  {:<46} {:>9.1f} MiB\n", what, mib);
    } else {
        fmt::print("  {:<46} {:>9.1f} MiB  {:>7.0f} B/resource\n", what, mib, per_resource_bytes);
    }
}

void measure(const fs::path& root, int n) {
    // Text still buffered at the fork would be copied into the child and printed again by its own
    // flush.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // Turns MiB into bytes per resource: about 10.49 for n = 100000, so 50 MiB show as 524
        // B/resource.
        const double per = static_cast<double>(1 << 20) / n;
        const double rss_before = status_mib("VmRSS:");
        const double heap_before = heap_in_use_mib();
        const auto started = std::chrono::steady_clock::now();
        bench::SilencedStderr silenced;
        auto core = NativeReceiverCore::load_with_archive_rule("https://127.0.0.1:8765", root,
                                                              receiver_metadata_folder(root) / "tmp", "Bench", "Bench",
                                                              std::nullopt, "yyyy-mm");
        // Restored before the result is looked at, so that a failed load can still be reported.
        silenced.restore();
        if (!core) {
            fmt::print(stderr, "start_memory_bench: load failed: {}\n", core.error());
            std::_Exit(1);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        fmt::print("  start: {:.0f} ms\n", ms);
        row("resident before the start", rss_before);
        row("resident after the start", status_mib("VmRSS:"));
        row("peak resident", status_mib("VmHWM:"));
        row("heap in use (all arenas)", heap_in_use_mib() - heap_before, (heap_in_use_mib() - heap_before) * per);
        row("heap held free (all arenas)", heap_free_mib());
        row("SQLite's own allocations", static_cast<double>(sqlite3_memory_used()) / (1 << 20));
        // Hands free heap pages back to the kernel, so it has to come after the rows for the heap
        // held free and the first resident size.
        malloc_trim(0);
        row("resident after malloc_trim", status_mib("VmRSS:"));

        NativeReceiverCore& c = *core;
        double last = heap_in_use_mib();
        // A part's figure is the fall since the part before it: 300 MiB before and 180 after give
        // 120, and the next part starts from 180. Memory shared by two parts is counted with the
        // one let go last.
        const auto part = [&](std::string_view what, auto&& let_go) {
            let_go();
            const double now = heap_in_use_mib();
            row(what, last - now, (last - now) * per);
            last = now;
        };
        part("  status ledger: paths", [&] {
            c.status_ledger.final_path_counts = {};
            c.status_ledger.storage_path_counts = {};
        });
        part("  status ledger: candidates", [&] {
            c.status_ledger.upload_candidates = {};
            c.status_ledger.active_upload_candidates = {};
            c.status_ledger.recent_candidates = {};
        });
        part("  status ledger: logical identities", [&] { c.status_ledger.verified_logical_resources = {}; });
        part("  status ledger: content identities", [&] { c.status_ledger.verified_content_resources = {}; });
        // Resets the whole ledger, so it has to follow the rows for its single members, or it
        // would take their memory into its own figure.
        part("  status ledger: the rest", [&] { c.status_ledger = {}; });
        part("  persisted row record", [&] { c.persisted_rows = {}; });
        part("  resources (records and map)", [&] { c.resources = {}; });
        part("  uploads, devices, cleanup events", [&] {
            c.uploads = {};
            c.devices = {};
            c.cleanup_events = {};
        });
        part("  store connections", [&] {
            c.store_connection.close();
            c.read_connections->close_idle();
        });
        // Measured from the heap before the load, so the parts and this remainder add up to about
        // the heap in use printed above.
        row("heap in use left", last - heap_before);
        std::fflush(stdout);
        // Returning instead would carry the child on into main's loop. _Exit flushes no stdio
        // buffers, hence the flush just before.
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100'000;
    std::optional<testing::ScratchFolder> scratch;
    fs::path root;
    if (argc > 2) {
        root = fs::path(argv[2]) / "space";
    } else {
        scratch.emplace();
        root = *scratch / "space";
    }
    // A store already in the folder is taken as it is, whatever its size. N is then only the
    // divisor of the per-resource column, so it has to be the count the store was built with.
    if (!fs::exists(receiver_store_path(root))) {
        fs::create_directories(root);
        bench::write_bench_store(root, n);
    }
    fmt::print("start_memory_bench: {} resources\n", n);
    for (int i = 0; i < 2; ++i) measure(root, n);
    return 0;
}
