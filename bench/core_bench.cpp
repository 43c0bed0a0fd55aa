// What the receiver core costs with a library of 100k resources: loading the backup folder as a
// receiver start does (time and peak memory), one resource's row save as every chunk and
// finish pays, a full save after one change (rows that differ only) and a full save that
// rewrites every row. Figures only; nothing here passes or fails.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_store.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::native_receiver;
namespace fs = std::filesystem;

constexpr int resource_count = 100'000;

double peak_rss_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

struct Fixture {
    fs::path root;
    Fixture() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrova-core-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
        root = pattern;
        // Written by a child process, so that building it does not count in this process's
        // peak memory.
        bench::write_bench_store(root, resource_count);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

NativeReceiverCore load(const fs::path& root) {
    auto core = NativeReceiverCore::load_with_archive_rule("https://127.0.0.1:7000", root, root / ".kestrova/tmp",
                                                          "Bench", "Bench Space", std::nullopt, "yyyy-mm");
    if (!core) {
        std::fprintf(stderr, "core_bench: load failed: %s\n", core.error().c_str());
        std::exit(1);
    }
    return std::move(*core);
}

void BM_Load100k(benchmark::State& state) {
    const fs::path& root = fixture().root;
    const double before = peak_rss_mib();
    for (auto _ : state) {
        auto core = load(root);
        benchmark::DoNotOptimize(core.resources.size());
    }
    state.counters["rss_before_mib"] = before;
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_Load100k)->Unit(benchmark::kMillisecond)->Iterations(3);

NativeReceiverCore& loaded_core() {
    static std::unique_ptr<NativeReceiverCore> core = std::make_unique<NativeReceiverCore>(load(fixture().root));
    return *core;
}

void BM_SaveOneResourceRow(benchmark::State& state) {
    auto& core = loaded_core();
    NativeResource& resource = *core.resources.find_mutable(bench::bench_resource(core.backup_root, resource_count / 2).resource_id);
    for (auto _ : state) {
        ++resource.received_bytes;
        if (auto saved = core.save_resource_state(resource.resource_id); !saved) state.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_SaveOneResourceRow)->Unit(benchmark::kMillisecond);

void BM_FullSaveAfterOneChange(benchmark::State& state) {
    auto& core = loaded_core();
    (void)core.save();  // rows written by the benchmark above are rewritten once here
    NativeResource& resource = *core.resources.find_mutable(bench::bench_resource(core.backup_root, resource_count / 2 + 1).resource_id);
    for (auto _ : state) {
        ++resource.received_bytes;
        if (auto saved = core.save(); !saved) state.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_FullSaveAfterOneChange)->Unit(benchmark::kMillisecond);

void BM_FullSaveRewritingEveryRow(benchmark::State& state) {
    auto& core = loaded_core();
    for (auto _ : state) {
        core.forget_persisted_rows();
        if (auto saved = core.save(); !saved) state.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_FullSaveRewritingEveryRow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
