// What the receiver store costs with a large library: a full save, a one-resource save, a
// whole-document read and a typed load of 100k resources, and the opening of an up-to-date
// store that every operation (every uploaded chunk's save included) pays first.
// Figures only; nothing here passes or fails.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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
constexpr int upload_count = 200;
constexpr int cleanup_event_count = 2'000;

NativeResource make_resource(int i) {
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
    r.temp_path = fmt::format("/media/backup/.kestrova/tmp/{}/{}", r.upload_id, r.resource_id);
    r.final_path = fmt::format("/media/backup/2024/05/{}", r.filename);
    r.storage_relative_path = fmt::format("2024/05/{}", r.filename);
    r.storage_date_source = "captured_at";
    r.updated_at = "2024-05-01T10:00:05Z";
    return r;
}

NativeReceiverPersist make_document() {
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
        upload.created_at = "2024-05-01T09:00:00Z";
        document.uploads.emplace(upload.upload_id, upload);
    }
    for (int i = 0; i < resource_count; ++i) {
        auto r = make_resource(i);
        document.resources.emplace(r.resource_id, std::move(r));
    }
    for (int e = 0; e < cleanup_event_count; ++e) {
        NativeCleanupEvent event;
        event.cleanup_event_id = fmt::format("cleanup-{:06}", e);
        event.upload_id = fmt::format("upload-{:04}", e % upload_count);
        event.asset_id = fmt::format("asset-{:08}", e);
        event.device_id = "phone-0";
        event.device_name = "Phone 0";
        event.resource_ids = {fmt::format("resource-{:08}", 2 * e), fmt::format("resource-{:08}", 2 * e + 1)};
        event.resource_count = 2;
        event.total_bytes = 5'000'000;
        event.media_types = {"image/heic", "video/quicktime"};
        event.deleted_at = "2024-06-01T00:00:00Z";
        event.reported_at = "2024-06-01T00:00:01Z";
        document.cleanup_events.push_back(std::move(event));
    }
    return document;
}

// One backup space with a 100k store, made once for the whole run.
struct Fixture {
    fs::path root;
    fs::path store;
    std::string document_text;
    NativeReceiverPersist document;

    Fixture() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrova-bench-XXXXXX";
        root = ::mkdtemp(pattern.data());
        store = receiver_store_path(root);
        document = make_document();
        document_text = *write_json(document);
        if (auto written = write_receiver_database_payload(store, document_text); !written) {
            fmt::print(stderr, "setup failed: {}\n", written.error());
            std::abort();
        }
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

void check(const Status& status, benchmark::State& state) {
    if (!status) state.SkipWithError(status.error().c_str());
}

void BM_FullWrite100k(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) check(write_receiver_database_payload(f.store, f.document_text), state);
    state.counters["document_MB"] = static_cast<double>(f.document_text.size()) / 1e6;
}

void BM_DeltaWriteOneInto100k(benchmark::State& state) {
    auto& f = fixture();
    auto resource = f.document.resources.at("resource-00050000");
    const std::vector<const NativeResource*> rows = {&resource};
    for (auto _ : state) {
        ++resource.speed_sample_at_unix_ms;
        check(write_receiver_resource_states(f.store, rows, f.document.uploads), state);
    }
}

void BM_WholeRead100k(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto text = read_receiver_database_payload(f.store);
        if (!text) state.SkipWithError(text.error().c_str());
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
        auto connection = open_receiver_database(f.store);
        if (!connection) state.SkipWithError(connection.error().c_str());
        benchmark::DoNotOptimize(connection);
    }
}

BENCHMARK(BM_FullWrite100k)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DeltaWriteOneInto100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRead100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedLoad100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenUpToDate100k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
