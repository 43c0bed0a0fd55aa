// Library pages of 200 on a store of N verified resources (bench_store.hpp), whole through the
// receiver's own router in this process, and taken apart: the rows' SQLite steps alone, the
// payloads read into records, the items written as text (and, for reference, built as untyped
// values and dumped). The store is kept in the given folder, so that a large one is built once
// and a profiler can be pointed at the pages alone. Figures only; nothing here passes or fails.
//
//     page_bench N FOLDER [RUNS]   (e.g. page_bench 100000 /tmp/page-100k 200)
//     PAGE_BENCH_ONLY=first|cursor  runs that page in a loop and prints nothing else (profiling)

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_figures.hpp"
#include "bench_receiver.hpp"
#include "bench_store.hpp"
#include "common/json_writer.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/library/library_item.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/route_table.hpp"
#include "native_receiver/store/read_connections.hpp"
#include "native_receiver/store/sqlite.hpp"

namespace {

using kestrova::bench::Clock;
using kestrova::bench::ms_since;
using kestrova::bench::timed;
using namespace kestrova;
using namespace kestrova::native_receiver;
namespace fs = std::filesystem;

HttpResponse get(const SharedCore& core, const RouteTable& routes, std::string target) {
    HttpRequest request;
    request.method = "GET";
    request.target = std::move(target);
    request.headers["authorization"] = "Bearer " + bench::bench_token(0);
    request.headers["host"] = "127.0.0.1";
    return route_request_from_source(std::move(request), core, "127.0.0.1", routes);
}

const std::string& body_of(const HttpResponse& answer) {
    return std::get<HttpResponseBody::Bytes>(answer.body.value).data;
}

void die(const std::string& message) {
    std::cerr << "page_bench: " << message << "\n";
    std::exit(1);
}

constexpr std::string_view FIRST_PAGE_SQL =
    "SELECT payload, removed, device_id, device_name, captured_sort, updated_at, resource_id FROM resource_state "
    "ORDER BY captured_sort DESC, updated_at DESC, resource_id ASC LIMIT 200";

// The first page's rows, each handed to `row` while its statement stands on it.
void each_row(ReceiverReadConnections& readers, const fs::path& store, const std::function<void(sqlite::Statement&)>& row) {
    auto lease = readers.lease(store);
    if (!lease) die(lease.error());
    auto snapshot = sqlite::ReadTransaction::begin(lease->connection());
    if (!snapshot) die(snapshot.error());
    auto statement = lease->connection().prepare(FIRST_PAGE_SQL);
    if (!statement) die(statement.error());
    for (;;) {
        auto more = statement->step();
        if (!more) die(more.error());
        if (!*more) break;
        row(*statement);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: page_bench N FOLDER [RUNS]\n";
        return 2;
    }
    const int n = std::max(1000, std::atoi(argv[1]));
    const fs::path root = fs::path(argv[2]) / "space";
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
    const char* only = std::getenv("PAGE_BENCH_ONLY");
    bench::keep_bench_store(root, n);

    bench::SilencedStderr silenced;
    auto loaded = bench::load_bench_core(root);
    if (!loaded) die(loaded.error());
    const std::size_t held = loaded->resources.size();
    const SharedCore core = share_core(std::move(*loaded));
    const RouteTable routes = receiver_route_table();
    const std::string first_target = "/api/v1/library/resources?limit=200";
    const HttpResponse first = get(core, routes, first_target);
    if (first.status != 200) die(body_of(first));
    const std::string cursor_target =
        first_target + "&cursor=" + nlohmann::json::parse(body_of(first)).at("next_cursor").get<std::string>();

    if (only != nullptr) {
        const std::string& target = std::string_view(only) == "cursor" ? cursor_target : first_target;
        for (int i = 0; i < runs; ++i) get(core, routes, target);
        std::_Exit(0);
    }

    const double first_ms = timed(runs, [&] { get(core, routes, first_target); });
    const double cursor_ms = timed(runs, [&] { get(core, routes, cursor_target); });

    // The parts, each timed with what comes before it.
    std::shared_ptr<ReceiverReadConnections> readers;
    fs::path store;
    std::string pattern;
    std::unordered_map<std::string, NativeUpload> uploads;
    {
        auto held_core = core->lock();
        if (!held_core) die("lock failed");
        readers = (*held_core)->read_connections;
        store = (*held_core)->database_path;
        pattern = std::string((*held_core)->storage_path_pattern());
        uploads.insert((*held_core)->uploads.begin(), (*held_core)->uploads.end());
    }
    std::size_t bytes = 0;
    const double step_ms = timed(runs, [&] {
        each_row(*readers, store, [&](sqlite::Statement& row) { bytes += row.column_text(0).size(); });
    });
    std::vector<NativeResource> resources;
    const double parse_ms = timed(runs, [&] {
        resources.clear();
        each_row(*readers, store, [&](sqlite::Statement& row) {
            auto resource = read_native_resource(row.column_text(0));
            if (!resource) die(resource.error());
            resources.push_back(std::move(*resource));
        });
    });
    const auto upload_of = [&](const NativeResource& resource) -> const NativeUpload* {
        const auto found = uploads.find(resource.upload_id);
        return found == uploads.end() ? nullptr : &found->second;
    };
    std::string text;
    const double written_ms = timed(runs, [&] {
        json::Writer writer(json::Style::pretty);
        writer.reserve(256 + resources.size() * 1536);
        writer.begin_array();
        for (const NativeResource& resource : resources) {
            library::write_library_item(writer, resource, upload_of(resource), pattern, false, "phone-0", "Phone 0",
                                        false);
        }
        writer.end_array();
        text = writer.take();
    });
    // The same items as untyped values, dumped: the way of building the answer that writing it
    // as text replaced.
    const double untyped_ms = timed(runs, [&] {
        nlohmann::json items = nlohmann::json::array();
        for (const NativeResource& resource : resources) {
            items.push_back(library::library_item_payload(resource, upload_of(resource), pattern, false, "phone-0",
                                                          "Phone 0", false));
        }
        bytes += items.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).size();
    });
    silenced.restore();

    fmt::print("{} resources held; pages of 200, medians of {} runs\n", held, runs);
    fmt::print("  first page, whole request            {:8.3f} ms  (target <= 3 ms at 100k)\n", first_ms);
    fmt::print("  next page by cursor, whole request   {:8.3f} ms  (target <= 3 ms at 100k, flat to 1M)\n", cursor_ms);
    fmt::print("  first page's parts:\n");
    fmt::print("    SQLite steps of 200 rows           {:8.3f} ms\n", step_ms);
    fmt::print("    payloads read into records         {:8.3f} ms\n", parse_ms - step_ms);
    fmt::print("    items written as text              {:8.3f} ms  ({} bytes)\n", written_ms, text.size());
    fmt::print("  the items built as untyped values and dumped, for reference: {:.3f} ms\n", untyped_ms);
    std::fflush(stdout);
    std::_Exit(0);  // the teardown of a large core is no part of what is measured
}
