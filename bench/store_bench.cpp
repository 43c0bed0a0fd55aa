// What the receiver store costs with a large library: a full save, a one-resource save, a
// whole-document read and a typed load of 100k resources (bench_store.hpp), and the opening of
// an up-to-date store that every operation (every uploaded chunk's save included) pays first.
// Figures only; nothing here passes or fails.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_store.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/store/legacy_index.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::native_receiver;
namespace fs = std::filesystem;

constexpr int resource_count = 100'000;

// One backup space with a 100k store, made once for the whole run.
struct Fixture {
    fs::path root;
    fs::path store;
    // The document as JSON, made once in the setup so that the full write's time holds no
    // serialising.
    std::string document_text;
    NativeReceiverPersist document;

    Fixture() {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp writes the folder's name over the six X's in place, so it needs a writable
        // string. An unset or empty TMPDIR means /tmp.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrova-bench-XXXXXX";
        root = ::mkdtemp(pattern.data());
        store = receiver_store_path(root);
        document = bench::bench_document(root, resource_count);
        document_text = *write_json(document);
        if (auto written = write_receiver_database_payload(store, document_text); !written) {
            fmt::print(stderr, "setup failed: {}\n", written.error());
            std::abort();
        }
    }
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the process.
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built by the first benchmark that asks for it, before its timed loop starts, and shared by the
// rest. A filtered run therefore still gets its store, and the setup is in no figure.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void check(const Status& status, benchmark::State& state) {
    if (!status) state.SkipWithError(status.error().c_str());
}

void BM_FullWrite100k(benchmark::State& state) {
    auto& f = fixture();
    // Writes the same text over the store each time, so the benchmarks after it find the same
    // resources.
    for (auto _ : state) check(write_receiver_database_payload(f.store, f.document_text), state);
    state.counters["document_MB"] = static_cast<double>(f.document_text.size()) / 1e6;
}

void BM_DeltaWriteOneInto100k(benchmark::State& state) {
    auto& f = fixture();
    // A copy from the middle of the library (index 50000), so that the shared document stays as it
    // was built.
    auto resource = f.document.resources.at(bench::bench_resource(f.root, resource_count / 2).resource_id);
    // Points at the local copy, so the change made in each iteration reaches the save without the
    // list being rebuilt.
    const std::vector<const NativeResource*> rows = {&resource};
    for (auto _ : state) {
        // Gives every save a value that differs from the one stored by the save before.
        ++resource.speed_sample_at_unix_ms;
        check(write_receiver_resource_states(f.store, rows, f.document.uploads), state);
    }
}

void BM_WholeRead100k(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto text = read_receiver_database_payload(f.store);
        if (!text) state.SkipWithError(text.error().c_str());
        // Keeps the compiler from dropping the unused result. The text is also released inside the
        // iteration, so freeing it is part of the time.
        benchmark::DoNotOptimize(text);
    }
}

void BM_TypedLoad100k(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto loaded = load_or_migrate_receiver_index(f.root);
        if (!loaded) state.SkipWithError(loaded.error().c_str());
        benchmark::DoNotOptimize(loaded);
    }
}

void BM_OpenUpToDate100k(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The connection goes out of scope at the end of each iteration, so the figure covers
        // letting go of it as well as opening it.
        auto connection = open_receiver_database(f.store);
        if (!connection) state.SkipWithError(connection.error().c_str());
        benchmark::DoNotOptimize(connection);
    }
}

// A slow write would get few iterations in the library's default time, so this one runs for at
// least three seconds.
BENCHMARK(BM_FullWrite100k)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DeltaWriteOneInto100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRead100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedLoad100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenUpToDate100k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
