#pragma once
// The receiver stores the benchmarks read: a backup space of N verified resources as phones
// leave it behind, built from the records the receiver itself writes. Four paired phones, one
// upload per 200 resources, photos with their paired videos captured over ten years, album
// titles, places, and 2 % of the assets reported as deleted by the phone (cleanup events). The
// rows are written by the store's own row writer, so their payloads and query columns are the
// ones a full save leaves; a large store is written resource by resource, never held whole.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/identifiers.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/resource_state_writer.hpp"

namespace kestrova::bench {

inline constexpr int BENCH_DEVICE_COUNT = 4;
inline constexpr int BENCH_RESOURCES_PER_UPLOAD = 200;
inline constexpr int BENCH_REMOVED_EVERY = 50;  // one asset in 50 was deleted on the phone

// The bearer token of bench phone `device` (its hash is stored as the pairing's).
inline std::string bench_token(int device) { return fmt::format("bench-token-{:02}-{:058}", device, device); }
inline std::string bench_device_id(int device) { return fmt::format("phone-{}", device); }

inline int bench_upload_count(int resources) {
    return (resources + BENCH_RESOURCES_PER_UPLOAD - 1) / BENCH_RESOURCES_PER_UPLOAD;
}
inline std::string bench_upload_id(int upload) { return fmt::format("upload-{:016x}", 0x5eed0000u + upload); }

// Resource ids as a phone makes them: its asset's local identifier and the resource's role.
inline std::string bench_asset_id(int asset) {
    return fmt::format("{:08X}-{:04X}-4{:03X}-8{:03X}-{:012X}/L0/001", 0x1f2e3d4cu ^ (asset * 2654435761u),
                       asset & 0xffff, (asset >> 4) & 0xfff, (asset >> 8) & 0xfff, asset * 40503ull);
}

inline native_receiver::NativeResource bench_resource(const std::filesystem::path& root, int i) {
    native_receiver::NativeResource r;
    const int asset = i / 2;
    const bool photo = i % 2 == 0;
    const int upload = i / BENCH_RESOURCES_PER_UPLOAD;
    r.asset_id = bench_asset_id(asset);
    r.resource_id = fmt::format("{}-{}", r.asset_id, photo ? "photo" : "pairedVideo");
    r.upload_id = bench_upload_id(upload);
    r.resource_type = photo ? "photo" : "pairedVideo";
    r.filename = fmt::format("IMG_{:04}.{}", asset % 10'000, photo ? "HEIC" : "MOV");
    r.media_type = photo ? "image/heic" : "video/quicktime";
    r.size = photo ? 1'800'000 + static_cast<std::uint64_t>(asset % 4'000) * 1'000
                   : 3'500'000 + static_cast<std::uint64_t>(asset % 9'000) * 2'000;
    r.sha256 = fmt::format("{:016x}{:016x}{:016x}{:016x}", i * 0x9e3779b97f4a7c15ull, i ^ 0xa5a5a5a5ull,
                           i * 0xbf58476d1ce4e5b9ull, i * 0x94d049bb133111ebull);
    // Ten years of pictures, a few a day, several taken in the same second.
    const int day = asset / 3 % 3'650;
    const int year = 2015 + day / 365;
    const int month = 1 + day % 365 / 31 % 12;
    const int mday = 1 + day % 28;
    const int second = asset % 3 * 7;
    r.captured_at = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, mday, 8 + asset % 12, asset % 60, second);
    r.captured_year = fmt::format("{}", year);
    r.captured_month = fmt::format("{:02}", month);
    if (asset % 3 != 0) {
        r.location_latitude = 47.0 + (asset % 1000) / 1000.0;
        r.location_longitude = 8.0 + (asset % 700) / 1000.0;
    }
    if (asset % 5 == 0) r.album_titles = {"Holidays"};
    if (asset % 17 == 0) r.album_titles.push_back("Family");
    r.favorite = asset % 23 == 0;
    r.received_bytes = r.size;
    r.status = "verified";
    r.temp_path = (native_receiver::receiver_metadata_folder(root) / "tmp" / r.upload_id / r.resource_id).string();
    const std::string folder = fmt::format("{}/{:02}", year, month);
    r.final_path = (root / folder / r.filename).string();
    r.storage_relative_path = fmt::format("{}/{}", folder, r.filename);
    r.storage_date_source = "captured_at";
    const std::string uploaded = fmt::format("2025-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + upload / 2'800 % 12,
                                             1 + upload / 100 % 28, upload / 4 % 24, upload % 60, i % 60);
    r.started_at = uploaded;
    r.last_saved_received_bytes = r.size;
    r.last_saved_at_unix = 1'735'689'600 + static_cast<std::uint64_t>(i);
    r.speed_sample_received_bytes = r.size;
    r.speed_sample_at_unix_ms = r.last_saved_at_unix * 1000;
    r.bytes_per_second = 41'943'040.0 + i % 1000;
    r.updated_at = uploaded;
    return r;
}

inline nlohmann::json bench_device_info(int device) {
    return {{"localized_model", "iPhone"},
            {"model", "iPhone"},
            {"model_identifier", fmt::format("iPhone1{},2", 4 + device)},
            {"system_name", "iOS"},
            {"system_version", "18.2"},
            {"vendor_identifier", fmt::format("{:08X}-0000-4000-8000-00000000000{}", 0xabcdef01u + device, device)}};
}

// The document without its resources: devices and their tokens, uploads, cleanup events.
inline native_receiver::NativeReceiverPersist bench_base_document(const std::filesystem::path& root, int resources) {
    using namespace native_receiver;
    NativeReceiverPersist document;
    document.receiver_id = "receiver-0123456789abcdef0123456789abcdef";
    for (int d = 0; d < BENCH_DEVICE_COUNT; ++d) {
        NativeDevice device;
        device.client_device_id = bench_device_id(d);
        device.client_device_name = fmt::format("Phone {}", d);
        device.device_info = bench_device_info(d);
        device.paired_at = "2024-01-01T00:00:00Z";
        device.last_seen_at = "2025-01-01T00:00:00Z";
        document.devices.emplace(device.client_device_id, device);
        document.token_hashes.emplace(token_hash(bench_token(d)), device.client_device_id);
    }
    for (int u = 0; u < bench_upload_count(resources); ++u) {
        NativeUpload upload;
        upload.upload_id = bench_upload_id(u);
        upload.device_id = bench_device_id(u % BENCH_DEVICE_COUNT);
        upload.device_name = fmt::format("Phone {}", u % BENCH_DEVICE_COUNT);
        upload.device_info = bench_device_info(u % BENCH_DEVICE_COUNT);
        upload.created_at = bench_resource(root, u * BENCH_RESOURCES_PER_UPLOAD).updated_at;
        document.uploads.emplace(upload.upload_id, upload);
    }
    for (int asset = 0; 2 * asset + 1 < resources; asset += BENCH_REMOVED_EVERY) {
        const auto photo = bench_resource(root, 2 * asset);
        const auto video = bench_resource(root, 2 * asset + 1);
        const auto& upload = document.uploads.at(photo.upload_id);
        NativeCleanupEvent event;
        event.cleanup_event_id = fmt::format("cleanup-{:08}", asset);
        event.upload_id = photo.upload_id;
        event.asset_id = photo.asset_id;
        event.device_id = upload.device_id;
        event.device_name = upload.device_name;
        event.resource_ids = {photo.resource_id, video.resource_id};
        event.resource_count = 2;
        event.total_bytes = photo.size + video.size;
        event.media_types = {photo.media_type, video.media_type};
        event.captured_at = photo.captured_at;
        event.audited_at = "2025-06-01T00:00:00Z";
        event.deleted_at = "2025-06-01T00:00:01Z";
        event.reported_at = "2025-06-01T00:00:02Z";
        document.cleanup_events.push_back(std::move(event));
    }
    return document;
}

// The whole document in memory, for the benchmarks of whole-document writes.
inline native_receiver::NativeReceiverPersist bench_document(const std::filesystem::path& root, int resources) {
    auto document = bench_base_document(root, resources);
    for (int i = 0; i < resources; ++i) {
        auto r = bench_resource(root, i);
        document.resources.emplace(r.resource_id, std::move(r));
    }
    return document;
}

// Writes the store of `root` in one transaction, as a full save would leave it. Runs in a
// child process, so that nothing of the building counts in the caller's memory. Exits the
// process with a message when it fails.
inline void write_bench_store(const std::filesystem::path& root, int resources) {
    using namespace native_receiver;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const auto die = [](const std::string& message) {
            std::fprintf(stderr, "bench store: %s\n", message.c_str());
            std::_Exit(1);
        };
        auto base_text = write_json(bench_base_document(root, resources));
        if (!base_text) die(base_text.error());
        auto base = store_json::parse(*base_text);
        if (!base) die(base.error());
        (*base)["resources"] = nlohmann::json::object();
        {
            auto connection = open_receiver_database(receiver_store_path(root));
            if (!connection) die(connection.error());
            auto transaction = sqlite::ImmediateTransaction::begin(*connection);
            if (!transaction) die(transaction.error());
            if (auto written = upsert_receiver_database_base(*connection, store_json::dump(*base)); !written) {
                die(written.error());
            }
            auto writer = ResourceStateWriter::prepare(*connection, *base);
            if (!writer) die(writer.error());
            // A batch of rows per statement, as a full save writes them.
            std::vector<std::string> ids;
            std::vector<nlohmann::json> values;
            std::vector<ResourceStateWriter::Row> rows;
            for (int first = 0; first < resources; first += static_cast<int>(ResourceStateWriter::batch_rows)) {
                ids.clear();
                values.clear();
                rows.clear();
                for (int i = first; i < resources && ids.size() < ResourceStateWriter::batch_rows; ++i) {
                    const auto resource = bench_resource(root, i);
                    auto value = store_json::parse(write_json(resource));
                    if (!value) die(value.error());
                    ids.push_back(resource.resource_id);
                    values.push_back(std::move(*value));
                }
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    rows.push_back({&ids[i], &values[i], writer->listed_as_removed(ids[i])});
                }
                if (auto written = writer->write_rows(rows); !written) die(written.error());
            }
            if (auto committed = transaction->commit(); !committed) die(committed.error());
        }  // closed: the write-ahead log is folded into the file, as a receiver that stopped leaves it
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
}

// The store of `root` kept between runs, for the benchmarks a profiler is pointed at: written
// (saying how long that took) unless the folder already holds one.
inline void keep_bench_store(const std::filesystem::path& root, int resources) {
    std::filesystem::create_directories(root);
    if (std::filesystem::exists(native_receiver::receiver_store_path(root))) return;
    const auto built = std::chrono::steady_clock::now();
    write_bench_store(root, resources);
    fmt::print("store of {} resources written in {:.1f} s\n", resources,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count());
}

}  // namespace kestrova::bench
