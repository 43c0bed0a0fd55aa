// What the receiver core costs with a library of 100k resources: loading the backup folder as a
// receiver start does (time and peak memory), one resource's row save as every chunk and
// finish pays, a full save after one change (rows that differ only) and a full save that
// rewrites every row. Figures only; nothing here passes or fails.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::native_receiver;
namespace fs = std::filesystem;

constexpr int resource_count = 100'000;
constexpr int upload_count = 200;

NativeResource make_resource(const fs::path& root, int i) {
    NativeResource r;
    r.resource_id = fmt::format("resource-{:08}", i);
    r.upload_id = fmt::format("upload-{:04}", i % upload_count);
    r.asset_id = fmt::format("asset-{:08}", i / 2);
    r.resource_type = i % 2 == 0 ? "photo" : "pairedVideo";
    r.filename = fmt::format("IMG_{:05}.{}", i, i % 2 == 0 ? "HEIC" : "MOV");
    r.media_type = i % 2 == 0 ? "image/heic" : "video/quicktime";
    r.size = 2'500'000 + static_cast<std::uint64_t>(i);
    r.sha256 = fmt::format("{:064x}", i);
    r.captured_at = "2024-05-01T10:00:00Z";
    r.captured_year = "2024";
    r.captured_month = "05";
    r.album_titles = {"Holidays"};
    r.received_bytes = r.size;
    r.status = "verified";
    r.temp_path = (root / ".kestrova/tmp" / r.upload_id / r.resource_id).string();
    r.final_path = (root / "2024/05" / r.filename).string();
    r.storage_relative_path = fmt::format("2024/05/{}", r.filename);
    r.storage_date_source = "captured_at";
    r.updated_at = "2024-05-01T10:00:05Z";
    return r;
}

// Written by a child process, so that building the document does not count in this
// process's peak memory.
void write_fixture(const fs::path& root) {
    const pid_t child = ::fork();
    if (child == 0) {
        NativeReceiverPersist document;
        document.receiver_id = "receiver-0123456789abcdef0123456789abcdef";
        for (int d = 0; d < 4; ++d) {
            NativeDevice device;
            device.client_device_id = fmt::format("phone-{}", d);
            device.client_device_name = fmt::format("Phone {}", d);
            device.paired_at = "2024-01-01T00:00:00Z";
            document.devices.emplace(device.client_device_id, device);
            document.token_hashes.emplace(fmt::format("{:064x}", d), device.client_device_id);
        }
        for (int u = 0; u < upload_count; ++u) {
            NativeUpload upload;
            upload.upload_id = fmt::format("upload-{:04}", u);
            upload.device_id = fmt::format("phone-{}", u % 4);
            upload.device_name = fmt::format("Phone {}", u % 4);
            upload.created_at = "2024-05-01T10:00:00Z";
            document.uploads.emplace(upload.upload_id, upload);
        }
        for (int i = 0; i < resource_count; ++i) {
            auto r = make_resource(root, i);
            document.resources.emplace(r.resource_id, std::move(r));
        }
        auto text = write_json(document);
        const bool ok = text && write_receiver_database_payload(receiver_store_path(root), *text);
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "core_bench: could not write the fixture\n");
        std::exit(1);
    }
}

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
        write_fixture(root);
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
    auto& resource = core.resources.at("resource-00050000");
    for (auto _ : state) {
        ++resource.received_bytes;
        if (auto saved = core.save_resource_state(resource.resource_id); !saved) state.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_SaveOneResourceRow)->Unit(benchmark::kMillisecond);

void BM_FullSaveAfterOneChange(benchmark::State& state) {
    auto& core = loaded_core();
    (void)core.save();  // rows written by the benchmark above are rewritten once here
    auto& resource = core.resources.at("resource-00050001");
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
