// What a large library costs the receiver, for stores of N verified resources (bench_store.hpp):
// the receiver's start (time, resident and peak memory), a manifest of 20 new resources, library
// pages of 200 (the first, the next by cursor, one by cursor half way down, one by offset half
// way down), a device-filtered page and search pages, the summary, one chunk commit's time
// under the core mutex, and the latency of GET /health while manifests and searches run beside
// it. Requests go through the receiver's own router and route table in this process (no TLS:
// what is measured is the receiver's work and the time it holds the core mutex). Each figure is
// printed with its target, and the ratios against references of the same run. Figures only;
// nothing here passes or fails.
//
//     library_bench [N ...]   (default 100000; e.g. library_bench 100000 1000000)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_figures.hpp"
#include "bench_receiver.hpp"
#include "bench_store.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/core/receiver_log.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/route_table.hpp"
#include "native_receiver/uploads/chunk_upload.hpp"
#include "support/scratch_folder.hpp"

namespace {

using kestrova::bench::ms_since;
using kestrova::bench::median;
using kestrova::bench::percentile;
using kestrova::bench::timed;
using namespace kestrova;
using namespace kestrova::native_receiver;
namespace fs = std::filesystem;
using kestrova::bench::Clock;

// Reads the figures of the process that calls it, which is why measure_start calls it inside the
// child. The key is matched at the start of a line and includes the colon. strtoull then skips the
// blanks and stops at the unit, so "VmRSS:    2048 kB" gives 2048. A file that cannot be opened or
// a key that is not found gives 0.
std::uint64_t status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0;
}

// Used both by the forked child of measure_start and by run, so it reports a failed load as
// nullopt and leaves it to the caller how to end: the child has to leave with _Exit, run with
// exit.
std::optional<NativeReceiverCore> load_core(const fs::path& root) {
    auto core = NativeReceiverCore::load_with_archive_rule("https://127.0.0.1:8765", root,
                                                          receiver_metadata_folder(root) / "tmp", "Bench", "Bench",
                                                          std::nullopt, "yyyy-mm");
    if (!core) {
        std::cerr << "library_bench: load failed: " << core.error() << "\n";
        return std::nullopt;
    }
    return std::move(*core);
}

// Crosses the pipe from the child as raw bytes, so it must stay trivially copyable: plain numbers,
// no strings or pointers.
struct StartFigures {
    double ms = 0;
    double rss_mib = 0;
    double peak_mib = 0;
};

// A receiver start in a fresh process, so that its memory is its own.
StartFigures measure_start(const fs::path& root) {
    // Carries one StartFigures from the child to the parent. If it cannot be made, the start is
    // reported as zeros.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    // Empties the stdio buffers before the fork, so that the child does not get its own copy of
    // text still waiting to be printed.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        StartFigures figures;
        // Started in the child, so the cost of the fork is left out. The time covers loading the
        // store and turning the core into a shared one.
        const auto started = Clock::now();
        {
            bench::SilencedStderr silenced;
            auto core = load_core(root);
            // Leaves without writing to the pipe. The parent then reads end of file and returns
            // zeros.
            if (!core) std::_Exit(1);
            SharedCore shared = share_core(std::move(*core));
            figures.ms = ms_since(started);
            // Read while the shared core is still in scope, so the figure includes the loaded
            // library. After the closing brace it would measure a process that has let the core
            // go.
            figures.rss_mib = static_cast<double>(status_kib("VmRSS:")) / 1024.0;
        }
        // VmHWM is the high-water mark of resident memory, so it can be read after the core is
        // destroyed and still holds the peak reached during the load.
        figures.peak_mib = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
        (void)!::write(pipe_fds[1], &figures, sizeof figures);
        // _Exit runs no static destructors or atexit handlers. Those belong to the parent, whose
        // state the child only holds as a copy.
        std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    StartFigures figures;
    // Blocks until the child has written, which it does as its last step. The parent has closed
    // its own write end by now, since otherwise a child that died early would leave this read
    // waiting for ever. Three doubles are far below the size up to which a pipe write is atomic,
    // so they arrive in one piece; a short read counts as a failed start and gives zeros.
    if (::read(pipe_fds[0], &figures, sizeof figures) != sizeof figures) figures = {};
    ::close(pipe_fds[0]);
    // Reaps the child, so that none is left as a zombie and the next start does not run beside it.
    // The status itself is not looked at, because a failed start already shows as zeros.
    int status = 0;
    ::waitpid(child, &status, 0);
    return figures;
}

// Sends requests straight into the router, with no socket between. One object serves three threads
// at once in run (health, manifests, searches): its methods are const, each request is built on
// the caller's stack, and the route table is not changed after construction. What the requests
// share is the core behind its mutex.
class Receiver {
public:
    Receiver(SharedCore core) : core_(std::move(core)), routes_(receiver_route_table()) {}

    // Returns the answer whatever its status; ok and json are built on it and insist on 200. The
    // default token is that of bench device 0, the same device that manifest_body names.
    HttpResponse request(std::string method, std::string target, std::string body = {},
                         const std::string& token = bench::bench_token(0)) const {
        HttpRequest request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.headers["authorization"] = "Bearer " + token;
        request.headers["host"] = "127.0.0.1";
        // Only a request with a body names a content type, so the GET requests go out without one.
        // It must be tested before the body is moved into the request on the next line.
        if (!body.empty()) request.headers["content-type"] = "application/json";
        request.body = std::move(body);
        return route_request_from_source(std::move(request), core_, "127.0.0.1", routes_);
    }

    // The answer; exits on anything but 200.
    HttpResponse ok(std::string method, std::string target, std::string body = {},
                    const std::string& token = bench::bench_token(0)) const {
        // The target is copied here, while the other arguments are moved, because the failure
        // message below still needs it.
        HttpResponse answer = request(std::move(method), target, std::move(body), token);
        if (answer.status != 200) {
            std::cerr << "library_bench: " << target << " answered " << answer.status << ": "
                      << std::get<HttpResponseBody::Bytes>(answer.body.value).data << "\n";
            std::exit(1);
        }
        return answer;
    }

    // The answer's body parsed; exits on anything but 200.
    nlohmann::json json(std::string method, std::string target, std::string body = {},
                        const std::string& token = bench::bench_token(0)) const {
        // Parsing is part of this call, so the timed loops use ok instead and the figures hold the
        // receiver's work without the client's JSON parsing.
        const HttpResponse answer = ok(std::move(method), std::move(target), std::move(body), token);
        return nlohmann::json::parse(std::get<HttpResponseBody::Bytes>(answer.body.value).data);
    }

    // Lets commit_chunks take the core mutex itself, since it times a commit below the level of a
    // request.
    const SharedCore& core() const { return core_; }

private:
    SharedCore core_;
    RouteTable routes_;
};

// Numbers the new resources for the whole process. The measured manifests and the manifest thread
// both draw from it, so an id is not repeated within a run: the 10 measured manifests of 20 take 0
// to 199 and the thread goes on from 200.
std::atomic<int> manifest_serial{0};

std::string manifest_body(int resources) {
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < resources; ++i) {
        const int n = manifest_serial.fetch_add(1);
        entries.push_back({{"resource_id", fmt::format("NEW-{:08}-photo", n)},
                           {"asset_id", fmt::format("NEW-{:08}", n)},
                           {"resource_type", "photo"},
                           {"filename", fmt::format("IMG_N{:06}.HEIC", n)},
                           {"media_type", "image/heic"},
                           {"size", 1'048'576},
                           {"sha256", fmt::format("{:064x}", 0xfeed000000ull + static_cast<unsigned>(n))},
                           {"captured_at", "2025-08-01T12:00:00Z"}});
    }
    return nlohmann::json{{"device_id", bench::bench_device_id(0)}, {"device_name", "Phone 0"}, {"resources", entries}}
        .dump();
}

// The query is appended as it stands, so it must be empty or begin with "&".
std::string page_target(const std::string& query) { return "/api/v1/library/resources?limit=200" + query; }

// For places where a further page has to exist. A cursor that is not a string means there is none,
// and going on would time the wrong request, so the program ends. Where the rows may run out,
// filtered_pages tests the field before calling this.
std::string cursor_of(const nlohmann::json& page) {
    if (!page.at("next_cursor").is_string()) {
        std::cerr << "library_bench: a page without a cursor\n";
        std::exit(1);
    }
    return page.at("next_cursor").get<std::string>();
}

// One chunk commit of each resource the manifest answer lists, timed with the core mutex held.
std::vector<double> commit_chunks(const Receiver& receiver, const nlohmann::json& manifest) {
    std::vector<double> samples;
    const std::string upload_id = manifest.at("upload_id").get<std::string>();
    // The lock is taken anew for each resource, so a sample stands for one commit, and the mutex
    // is free between two of them.
    for (const auto& entry : manifest.at("resources")) {
        const std::string resource_id = entry.at("resource_id").get<std::string>();
        // As the router runs a route: what it logs is written once it is done, after the core
        // mutex is let go.
        const DeferredReceiverLog deferred;
        {
            auto locked = receiver.core()->lock();
            if (!locked) std::exit(1);
            NativeReceiverCore& core = **locked;
            // Dereferenced without a test, so the manifest must be an answer of this same
            // receiver: its resource ids are then known to the core.
            const auto resource = *core.resources.find(resource_id);
            // The chunk runs from 0 to the full size, so a single commit covers the whole
            // resource.
            uploads::ChunkWritePlan plan{upload_id,         resource_id, 0, resource.size, fs::path(resource.temp_path),
                                         core.backup_root, core.backup_volume_uuid};
            // Started once the mutex is held and the plan is built. The sample is therefore the
            // time the commit itself keeps others waiting, without the wait for the lock or the
            // lookup.
            const auto started = Clock::now();
            auto committed = uploads::commit_chunk_write_with_orphan_cleanup(core, plan);
            samples.push_back(ms_since(started));
            if (!committed) {
                std::cerr << "library_bench: chunk commit failed: " << committed.error().message << "\n";
                std::exit(1);
            }
        }
    }
    return samples;
}

// Times in milliseconds. The sample count is kept because it depends on how fast the answers came
// and is printed with the median.
struct Latency {
    double median = 0;
    double p99 = 0;
    double max = 0;
    int samples = 0;
};

// Sends requests one after another until the time is up. The pause of 2 ms lies outside the timed
// part and keeps this loop from being a load of its own; it also limits the count, so 500 ms gives
// at most about 250 samples. The deadline is tested before each request, so the last one may end
// after it.
Latency health_latency(const Receiver& receiver, std::chrono::milliseconds duration) {
    std::vector<double> samples;
    const auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline) {
        const auto started = Clock::now();
        const auto answer = receiver.request("GET", "/health");
        samples.push_back(ms_since(started));
        if (answer.status != 200) std::exit(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The 1.0 percentile serves as the maximum.
    return {median(samples), percentile(samples, 0.99), percentile(samples, 1.0), static_cast<int>(samples.size())};
}

void row(std::string_view what, double figure, std::string_view unit, std::string_view target) {
    fmt::print("  {:<52} {:>10.2f} {:<4} {}\n", what, figure, unit, target);
}

// The desktop's token, added to the loaded core: only the desktop gets some of the filters.
const std::string DESKTOP_TOKEN = "bench-desktop-token-0000000000000000000000000000000000000000000";

// Filtered pages of 200 in each order: the first page, the next one by cursor and the one by
// cursor half way down the filter's rows, with the filter's total.
void filtered_pages(const Receiver& receiver) {
    // The query starts with "&" as page_target needs it; the printed label drops that character.
    // The flag selects the desktop's token in place of a phone's.
    struct Filter {
        std::string_view query;
        bool desktop = false;
    };
    const std::vector<Filter> filters = {
        {"&status=verified"},           {"&status=pending"},         {"&device_presence=present"},
        {"&device_presence=removed"},   {"&kind=photo"},             {"&kind=video"},
        {"&kind=other"},                {"&device_id=phone-1"},      {"&device_presence=computer_only", true},
        {"&device_presence=present", true}, {"&status=verified&kind=photo"}, {"&kind=photo&device_id=phone-2"},
    };
    const int runs = 7;
    fmt::print("  filtered pages of 200 (ms; target <= 20 ms at 100k, cursor flat to 1M)\n");
    fmt::print("  {:<44} {:<9} {:>8} {:>8} {:>8} {:>9}\n", "filter", "order", "first", "next", "half", "total");
    for (const Filter& filter : filters) {
        const std::string& token = filter.desktop ? DESKTOP_TOKEN : bench::bench_token(0);
        for (const std::string_view sort : {"date", "size", "received"}) {
            const std::string query = fmt::format("{}&sort={}", filter.query, sort);
            // Not timed: it supplies the total and the cursor for the later pages, and the timed
            // runs of the same page follow it.
            const auto first = receiver.json("GET", page_target(query), {}, token);
            const double first_ms = timed(runs, [&] { receiver.ok("GET", page_target(query), {}, token); });
            const std::int64_t total = first.at("total").get<std::int64_t>();
            // Stays 0 when the filter's rows fit on one page, so 0.00 in the table means that
            // there was no such page to measure.
            double next_ms = 0;
            double half_ms = 0;
            if (first.at("next_cursor").is_string()) {
                const std::string next = page_target(query + "&cursor=" + cursor_of(first));
                next_ms = timed(runs, [&] { receiver.ok("GET", next, {}, token); });
                // Fetches the page that ends at the middle, so that its cursor opens the page half
                // way down. With a total of 50,000 the offset is 24,800, the page holds rows
                // 24,800 to 24,999 and the cursor goes on at 25,000. Below a total of 400 the
                // offset would be negative and is held at 0, so with 300 rows the cursor goes on
                // at row 200.
                const auto before_half = receiver.json(
                    "GET", page_target(fmt::format("{}&offset={}", query, std::max<std::int64_t>(total / 2 - 200, 0))),
                    {}, token);
                if (before_half.at("next_cursor").is_string()) {
                    const std::string half = page_target(query + "&cursor=" + cursor_of(before_half));
                    half_ms = timed(runs, [&] { receiver.ok("GET", half, {}, token); });
                }
            }
            fmt::print("  {:<44} {:<9} {:>8.2f} {:>8.2f} {:>8.2f} {:>9}\n",
                       fmt::format("{}{}", filter.query.substr(1), filter.desktop ? " (desktop)" : ""), sort, first_ms,
                       next_ms, half_ms, total);
        }
    }
    std::fflush(stdout);
}

// One size from start to end, in an order that matters: the starts are measured before this
// process loads a core, the single-threaded figures before the load threads run, and the filtered
// pages after those threads have been joined.
void run(int n) {
    testing::ScratchFolder scratch;
    const fs::path root = scratch / "space";
    fs::create_directories(root);
    // The event count is half the resources divided by BENCH_REMOVED_EVERY, rounded up by adding
    // the divisor less one before the integer division.
    fmt::print("\n== {} resources ({} uploads, {} cleanup events)\n", n, bench::bench_upload_count(n),
               (n / 2 + bench::BENCH_REMOVED_EVERY - 1) / bench::BENCH_REMOVED_EVERY);
    std::fflush(stdout);
    const auto built = Clock::now();
    bench::write_bench_store(root, n);
    std::error_code ec;
    fmt::print("  store written in {:.1f} s, {:.0f} MB\n", ms_since(built) / 1000.0,
               static_cast<double>(fs::file_size(receiver_store_path(root), ec)) / 1e6);

    // Scales a figure to a million resources so that sizes can be compared. At 100,000 the factor
    // is 10, and a start of 800 ms is printed as 8 s.
    const double per_million = 1e6 / n;
    // The first start pays the first look at a freshly written store; the second is a restart.
    std::vector<StartFigures> starts;
    // Forked before this process loads its own core and before it starts threads. A child forked
    // later would inherit the pages of that core and count them as its own memory.
    for (int i = 0; i < 2; ++i) starts.push_back(measure_start(root));
    const StartFigures start = starts.back();
    row("start: load the store", start.ms, "ms", n <= 100'000 ? "target <= 1000 ms at 100k" : "linear");
    row("start: resident memory after", start.rss_mib, "MiB", n <= 100'000 ? "target <= 150 MB at 100k" : "<= 1 GB at 1M");
    row("start: peak resident memory", start.peak_mib, "MiB", "");
    row("start: per million resources", start.ms * per_million / 1000.0, "s", "");

    // Quiets stderr until the end of the run. The figures go to stdout and are not affected.
    bench::SilencedStderr silenced;
    auto loaded = load_core(root);
    if (!loaded) std::exit(1);
    // Added before the core is moved into its shared form. The core keeps hashes of tokens, so the
    // hash is the key and the desktop's device id the value. filtered_pages sends the token
    // itself.
    loaded->token_hashes.emplace(token_hash(DESKTOP_TOKEN), std::string(DESKTOP_DEVICE_ID));
    const Receiver receiver(share_core(std::move(*loaded)));

    std::vector<double> manifest_samples;
    std::vector<double> commit_samples;
    // Ten manifests of 20 give 10 manifest samples and 200 commit samples. The body is built
    // before the clock starts, and the answer is parsed after it is read.
    for (int i = 0; i < 10; ++i) {
        const std::string body = manifest_body(20);
        const auto started = Clock::now();
        const HttpResponse answer = receiver.ok("POST", "/api/v1/manifest", body);
        manifest_samples.push_back(ms_since(started));
        const auto manifest = nlohmann::json::parse(std::get<HttpResponseBody::Bytes>(answer.body.value).data);
        const auto commits = commit_chunks(receiver, manifest);
        commit_samples.insert(commit_samples.end(), commits.begin(), commits.end());
    }

    const int runs = 15;
    const auto first = receiver.json("GET", page_target(""));
    const double first_ms = timed(runs, [&] { receiver.ok("GET", page_target("")); });
    const std::string second_target = page_target("&cursor=" + cursor_of(first));
    const double cursor_ms = timed(runs, [&] { receiver.ok("GET", second_target); });
    // Two ways to the same page. With 100,000 resources the page at offset 49,800 ends at row
    // 49,999, so its cursor and offset 50,000 both begin at row 50,000. The gap between their
    // times is the price of skipping rows by offset.
    const int half = n / 2;
    const auto before_half = receiver.json("GET", page_target(fmt::format("&offset={}", half - 200)));
    const std::string deep_cursor_target = page_target("&cursor=" + cursor_of(before_half));
    const double deep_cursor_ms = timed(runs, [&] { receiver.ok("GET", deep_cursor_target); });
    const std::string offset_target = page_target(fmt::format("&offset={}", half));
    const double offset_ms = timed(runs, [&] { receiver.ok("GET", offset_target); });
    const double device_ms = timed(runs, [&] { receiver.ok("GET", page_target("&device_id=phone-1")); });
    const std::string search_target = page_target("&query=img_12");
    const double search_ms = timed(runs, [&] { receiver.ok("GET", search_target); });
    // Beside the usual search: its next page, one combined with a filter, a text most rows hold
    // and one too short for the search index.
    const std::string search_next_target = page_target("&query=img_12&cursor=" + cursor_of(receiver.json("GET", search_target)));
    const double search_next_ms = timed(runs, [&] { receiver.ok("GET", search_next_target); });
    const double search_device_ms = timed(runs, [&] { receiver.ok("GET", page_target("&query=img_12&device_id=phone-1")); });
    const double search_common_ms = timed(runs, [&] { receiver.ok("GET", page_target("&query=heic")); });
    const double search_short_ms = timed(runs, [&] { receiver.ok("GET", page_target("&query=12")); });
    const double summary_ms = timed(runs, [&] { receiver.ok("GET", "/api/v1/library/summary"); });
    // Compares the rows alone, not the whole answers. It has to come before the load threads
    // start, while no manifest is adding resources between the two requests. A difference is
    // reported and the run goes on.
    if (receiver.json("GET", deep_cursor_target).at("resources") != receiver.json("GET", offset_target).at("resources")) {
        std::cerr << "library_bench: the offset page and the cursor page half way down differ\n";
    }

    // The reference for the busy figures, so it is taken before the two load threads exist.
    const Latency idle = health_latency(receiver, std::chrono::milliseconds(500));
    std::atomic<bool> stop{false};
    std::atomic<int> manifests{0};
    std::atomic<int> searches{0};
    // Sends manifests without a pause, each with 20 new resources. The flag is read between
    // requests, so a request under way is finished before the thread ends.
    std::thread manifest_thread([&] {
        while (!stop) {
            receiver.ok("POST", "/api/v1/manifest", manifest_body(20));
            ++manifests;
        }
    });
    std::thread search_thread([&] {
        while (!stop) {
            receiver.ok("GET", search_target);
            ++searches;
        }
    });
    // Runs in this thread beside the other two. It lasts longer than the idle measurement because
    // a 99th percentile needs many samples.
    const Latency busy = health_latency(receiver, std::chrono::milliseconds(3000));
    // Must be set before the joins, which would otherwise wait for loops that do not end.
    stop = true;
    manifest_thread.join();
    search_thread.join();

    row("manifest of 20 (median of 10)", median(manifest_samples), "ms", "target <= 20 ms at 100k, flat to 1M");
    row("chunk commit under the core mutex (median)", median(commit_samples), "ms", "target <= 1 ms at 100k");
    row("chunk commit under the core mutex (p90)", percentile(commit_samples, 0.9), "ms", "");
    row("page of 200: first", first_ms, "ms", "target <= 3 ms at 100k");
    row("page of 200: next by cursor", cursor_ms, "ms", "target <= 3 ms at 100k, flat to 1M");
    row(fmt::format("page of 200: by cursor at {}", half), deep_cursor_ms, "ms", "flat to 1M");
    row(fmt::format("page of 200: by offset {}", half), offset_ms, "ms", "target <= 2 x cursor page");
    // A page by offset of 6 ms against one by cursor of 3 ms prints 2.00, the limit named in the
    // row above.
    row("  ratio offset page / cursor page", offset_ms / cursor_ms, "x", "");
    row("page of 200: device filter (phone-1)", device_ms, "ms", "target <= 20 ms at 100k");
    row("page of 200: search \"img_12\"", search_ms, "ms", "target <= 20 ms at 100k");
    row("page of 200: search \"img_12\", next by cursor", search_next_ms, "ms", "");
    row("page of 200: search \"img_12\" of phone-1", search_device_ms, "ms", "");
    row("page of 200: search \"heic\" (half the rows)", search_common_ms, "ms", "");
    row("page of 200: search \"12\" (too short for the index)", search_short_ms, "ms", "");
    row("summary", summary_ms, "ms", "");
    row(fmt::format("/health alone: median ({} requests)", idle.samples), idle.median, "ms", "reference");
    row("/health alone: max", idle.max, "ms", "");
    row(fmt::format("/health beside manifests and searches: median ({})", busy.samples), busy.median, "ms", "");
    row("/health beside manifests and searches: p99", busy.p99, "ms", "never blocked by them");
    row("/health beside manifests and searches: max", busy.max, "ms", "");
    // The lower bound keeps the division defined should the idle median come out as 0.
    row("  ratio busy p99 / idle median", busy.p99 / std::max(idle.median, 1e-6), "x", "");
    fmt::print("  ({} manifests and {} searches ran beside /health)\n", manifests.load(), searches.load());
    std::fflush(stdout);
    // Run last, when no thread adds resources any more, so the total and the cursors of a filter
    // hold still between its requests.
    filtered_pages(receiver);
    silenced.restore();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    // At least 1000, which is also what a word that is no number ends up as, since atoi gives 0
    // for it. The pages rely on a lower bound: run asks for offset n / 2 - 200, which would be
    // negative below 400.
    for (int i = 1; i < argc; ++i) sizes.push_back(std::max(1000, std::atoi(argv[i])));
    if (sizes.empty()) sizes.push_back(100'000);
    fmt::print("library_bench: the receiver's router in this process, no TLS; medians unless noted\n");
    // Each size has its own scratch folder and core, both gone before the next size begins.
    for (const int n : sizes) run(n);
    return 0;
}
