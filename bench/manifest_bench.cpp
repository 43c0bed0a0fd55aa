// Manifests of 20 new resources on a store of N verified resources (bench_store.hpp), each
// followed by one chunk commit of every resource it listed, through the receiver's own router in
// this process. The store is kept in the given folder, so that a large one is built once and a
// profiler can be pointed at the manifests alone (each run adds its resources to it). Figures
// only; nothing here passes or fails.
//
//     manifest_bench N FOLDER [MANIFESTS]   (e.g. manifest_bench 1000000 /tmp/manifest-1m 50)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_figures.hpp"
#include "bench_receiver.hpp"
#include "bench_store.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/route_table.hpp"
#include "native_receiver/uploads/chunk_upload.hpp"

namespace {

using kestrova::bench::ms_since;
using kestrova::bench::percentile;
using namespace kestrova;
using namespace kestrova::native_receiver;
namespace fs = std::filesystem;
using kestrova::bench::Clock;

// Sends one request as bench device 0 and hands back the answer whatever its status. The caller
// checks it, because it has to restore stderr before it can print an error. The route table is
// passed in so that building it is not part of a timed request.
HttpResponse post(const SharedCore& core, const RouteTable& routes, std::string target, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.target = std::move(target);
    request.headers["authorization"] = "Bearer " + bench::bench_token(0);
    request.headers["host"] = "127.0.0.1";
    request.headers["content-type"] = "application/json";
    request.body = std::move(body);
    return route_request_from_source(std::move(request), core, "127.0.0.1", routes);
}

// Resource ids unique across runs on the same store.
std::string manifest_body(std::uint64_t serial_base, int resources) {
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < resources; ++i) {
        // The full serial goes into the ids and the digest, while the file name takes only its
        // last six digits. Serial 100,000,000 gives IMG_M000000.HEIC and a digest ending in
        // beef0005f5e100, so names repeat after a million serials but ids do not.
        const std::uint64_t n = serial_base + static_cast<std::uint64_t>(i);
        entries.push_back({{"resource_id", fmt::format("MB-{:016}-photo", n)},
                           {"asset_id", fmt::format("MB-{:016}", n)},
                           {"resource_type", "photo"},
                           {"filename", fmt::format("IMG_M{:06}.HEIC", n % 1'000'000)},
                           {"media_type", "image/heic"},
                           {"size", 1'048'576},
                           {"sha256", fmt::format("{:064x}", 0xbeef0000000000ull + n)},
                           {"captured_at", "2025-08-01T12:00:00Z"}});
    }
    return nlohmann::json{{"device_id", bench::bench_device_id(0)}, {"device_name", "Phone 0"}, {"resources", entries}}
        .dump();
}

}  // namespace

// Returns 2 for wrong usage and 1 for a failure on the way. stderr is silenced during the work, so
// the branches that print an error restore it first.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: manifest_bench N FOLDER [MANIFESTS]\n";
        return 2;
    }
    // Raised to at least 1000, also for text that is no number, which atoi reads as 0.
    const int n = std::max(1000, std::atoi(argv[1]));
    const fs::path root = fs::path(argv[2]) / "space";
    const int manifests = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
    // MANIFEST_BENCH_NO_COMMITS: the manifests alone, for a profile of their own work.
    const bool commits = std::getenv("MANIFEST_BENCH_NO_COMMITS") == nullptr;
    // Done before the clock starts, so building a large store the first time does not count as
    // load time.
    bench::keep_bench_store(root, n);

    bench::SilencedStderr silenced;
    const auto started = Clock::now();
    auto loaded = bench::load_bench_core(root);
    if (!loaded) {
        silenced.restore();
        std::cerr << "manifest_bench: load failed: " << loaded.error() << "\n";
        return 1;
    }
    // Counted before the core is moved away. It includes what earlier runs added, so it can be
    // larger than N, and the serials below are derived from it.
    const std::size_t held = loaded->resources.size();
    const SharedCore core = share_core(std::move(*loaded));
    const double load_ms = ms_since(started);
    const RouteTable routes = receiver_route_table();

    // Keeps the ids of one run clear of the next. A manifest uses 20 serials, but the 20 resources
    // it adds raise the next base by 2000. With 1,000,000 held, 30 manifests use 100,000,000 to
    // 100,000,599; the next run finds 1,000,600 and begins at 100,060,000.
    const std::uint64_t serial_base = static_cast<std::uint64_t>(held) * 100;
    std::vector<double> manifest_ms;
    std::vector<double> commit_ms;
    for (int m = 0; m < manifests; ++m) {
        // Each manifest moves on by 20, the number of entries in it, so that the serial ranges
        // touch but do not overlap. The body is made before the clock starts.
        const std::string body = manifest_body(serial_base + static_cast<std::uint64_t>(m) * 20, 20);
        const auto sent = Clock::now();
        const HttpResponse answer = post(core, routes, "/api/v1/manifest", body);
        manifest_ms.push_back(ms_since(sent));
        // A reference into the answer, valid only as long as the answer is, which here is the rest
        // of this pass.
        const auto& text = std::get<HttpResponseBody::Bytes>(answer.body.value).data;
        if (answer.status != 200) {
            silenced.restore();
            std::cerr << "manifest_bench: manifest answered " << answer.status << ": " << text << "\n";
            return 1;
        }
        const auto manifest = nlohmann::json::parse(text);
        const std::string upload_id = manifest.at("upload_id").get<std::string>();
        for (const auto& entry : manifest.at("resources")) {
            if (!commits) break;
            // Held for one resource and let go at the end of the pass. The reference to the
            // resource below is used only while this lock is held.
            auto locked = core->lock();
            if (!locked) return 1;
            NativeReceiverCore& held_core = **locked;
            const auto found = held_core.resources.find(entry.at("resource_id").get<std::string>());
            if (!found) return 1;
            const NativeResource& resource = *found;
            uploads::ChunkWritePlan plan{upload_id, resource.resource_id, 0, resource.size,
                                         fs::path(resource.temp_path), held_core.backup_root,
                                         held_core.backup_volume_uuid};
            // Started after the lock, the lookup and the plan, so that the sample holds the commit
            // alone.
            const auto committing = Clock::now();
            auto committed = uploads::commit_chunk_write_with_orphan_cleanup(held_core, plan);
            commit_ms.push_back(ms_since(committing));
            if (!committed) {
                silenced.restore();
                std::cerr << "manifest_bench: chunk commit failed: " << committed.error().message << "\n";
                return 1;
            }
        }
    }
    silenced.restore();
    fmt::print("{} resources held, loaded in {:.0f} ms; {} manifests of 20\n", held, load_ms, manifests);
    fmt::print("  manifest of 20: median {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms (target <= 20 ms, flat to 1M)\n",
               percentile(manifest_ms, 0.5), percentile(manifest_ms, 0.9), percentile(manifest_ms, 1.0));
    fmt::print("  chunk commit under the core mutex: median {:.3f} ms, p90 {:.3f} ms\n", percentile(commit_ms, 0.5),
               percentile(commit_ms, 0.9));
    // Needed because _Exit does not flush stdio: with the output going to a file or a pipe, the
    // figures could still be in the buffer and would be lost.
    std::fflush(stdout);
    std::_Exit(0);  // the teardown of a large core is no part of what is measured

}
