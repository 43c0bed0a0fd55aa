#include "native_receiver/core/device_indexes.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScratchFolder;

constexpr const char* GENERATED_AT = "2024-05-04T12:00:00Z";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

NativeDevice device(std::string id, std::string name, std::string paired_at) {
    NativeDevice d;
    d.client_device_id = std::move(id);
    d.client_device_name = std::move(name);
    d.paired_at = std::move(paired_at);
    return d;
}

NativeResource resource(std::string id, std::string upload, std::string media_type,
                        std::string_view status, uint64_t size, std::string updated_at) {
    NativeResource r;
    r.resource_id = std::move(id);
    r.upload_id = std::move(upload);
    r.media_type = std::move(media_type);
    r.status = status;
    r.size = size;
    r.updated_at = std::move(updated_at);
    return r;
}

// Two phones (one well described with resources in two uploads, one with a hostile name and
// nothing else), the desktop session twice, and an upload of a device no longer paired.
struct Fixture {
    DeviceIndexContext context{"/media/kim/Backup Drive/Family", "Family Photos", "space-7", "yyyy-mm"};
    NativeDeviceMap devices;
    NativeUploadMap uploads;
    NativeResourceMap resources;

    Fixture() {
        auto anna = device("dev-anna", "Anna's iPhone", "2024-03-01T08:00:00Z");
        anna.device_info = json{{"model_identifier", "iPhone16,2"},
                                {"localized_model", "iPhone"},
                                {"system_name", "iOS"},
                                {"system_version", "17.5"},
                                {"vendor_identifier", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
                                {"battery", "dropped"}};
        anna.previous_device_names = {"Anna's old phone"};
        anna.last_seen_at = "2024-05-03T09:30:00Z";
        auto bob = device("dev-bob", "Bob | [iPad](http://x) *mini*\nline2", "2024-04-01T12:00:00Z");
        auto desktop = device("desktop-ui", "Kestrova Desktop", "2024-01-01T00:00:00Z");
        auto padded_desktop = device(" desktop-ui ", "Aaa Desktop", "2024-01-01T00:00:00Z");
        for (auto* d : {&anna, &bob, &desktop, &padded_desktop}) devices[d->client_device_id] = *d;

        const std::pair<const char*, const char*> upload_devices[] = {
            {"up-1", "dev-anna"}, {"up-2", "dev-anna"}, {"up-3", "dev-gone"}, {"up-4", "desktop-ui"}};
        for (const auto& [id, owner] : upload_devices) {
            NativeUpload u;
            u.upload_id = id;
            u.device_id = owner;
            u.created_at = "2024-05-01T00:00:00Z";
            uploads[id] = u;
        }

        using namespace resource_status;
        for (auto r : {
                 resource("r1", "up-1", "image/heic", verified, 1536, "2024-05-01T10:00:00Z"),
                 resource("r2", "up-1", "video/quicktime", pending, 1048576, "2024-05-02T10:00:00Z"),
                 resource("r3", "up-2", "Image/png", failed, 10, "2024-04-30T10:00:00Z"),
                 resource("r4", "up-2", "image/jpeg", uploading, 100, "2024-05-03T10:00:00Z"),
                 resource("r5", "up-2", "video/mp4", committing, 2048, "2024-05-01T11:00:00Z"),
                 resource("r6", "up-3", "image/jpeg", verified, 999999, "2025-01-01T00:00:00Z"),
                 resource("r7", "up-4", "image/jpeg", verified, 5, "2025-01-01T00:00:00Z"),
             }) {
            resources.insert_or_assign(r);
        }
    }
};

constexpr const char* EXPECTED_DEVICES_JSON = R"json({
  "backup_space_id": "space-7",
  "backup_space_name": "Family Photos",
  "device_count": 2,
  "devices": [
    {
      "backup_space_id": "space-7",
      "backup_space_name": "Family Photos",
      "client_device_id": "dev-anna",
      "client_device_name": "Anna's iPhone",
      "current_device_name": "Anna's iPhone",
      "device_info": {
        "localized_model": "iPhone",
        "model_identifier": "iPhone16,2",
        "system_name": "iOS",
        "system_version": "17.5",
        "vendor_identifier": "0a1b2c3d-4e5f-6789-abcd-ef0123456789"
      },
      "failed_resource_count": 1,
      "last_seen_at": "2024-05-03T09:30:00Z",
      "latest_backup_at": "2024-05-03T10:00:00Z",
      "model_slug": "iPhone15ProMax",
      "paired_at": "2024-03-01T08:00:00Z",
      "pending_resource_count": 1,
      "photo_count": 2,
      "previous_device_names": [
        "Anna's old phone"
      ],
      "real_device_id": "0a1b2c3d-4e5f-6789-abcd-ef0123456789",
      "real_device_id_type": "IDFV",
      "resource_count": 5,
      "short_device_id": "0A1B2C3D",
      "storage_layout": "backup_space_root_by_media_date",
      "storage_path_pattern": "YYYY/MM",
      "storage_root": "/media/kim/Backup Drive/Family",
      "total_bytes": 1052270,
      "upload_count": 2,
      "uploading_resource_count": 2,
      "verified_bytes": 1536,
      "verified_resource_count": 1,
      "video_count": 2
    },
    {
      "backup_space_id": "space-7",
      "backup_space_name": "Family Photos",
      "client_device_id": "dev-bob",
      "client_device_name": "Bob | [iPad](http://x) *mini*\nline2",
      "current_device_name": "Bob | [iPad](http://x) *mini*\nline2",
      "device_info": null,
      "failed_resource_count": 0,
      "last_seen_at": null,
      "latest_backup_at": null,
      "model_slug": "iPad",
      "paired_at": "2024-04-01T12:00:00Z",
      "pending_resource_count": 0,
      "photo_count": 0,
      "previous_device_names": [],
      "real_device_id": null,
      "real_device_id_type": "Unavailable",
      "resource_count": 0,
      "short_device_id": null,
      "storage_layout": "backup_space_root_by_media_date",
      "storage_path_pattern": "YYYY/MM",
      "storage_root": "/media/kim/Backup Drive/Family",
      "total_bytes": 0,
      "upload_count": 0,
      "uploading_resource_count": 0,
      "verified_bytes": 0,
      "verified_resource_count": 0,
      "video_count": 0
    }
  ],
  "format_version": 1,
  "generated_at": "2024-05-04T12:00:00Z",
  "storage_layout": "backup_space_root_by_media_date",
  "storage_path_pattern": "YYYY/MM"
})json";

constexpr const char* EXPECTED_REPORT = R"md(# Kestrova Device Infos

Generated At: 2024-05-04T12:00:00Z
Backup Space: Family Photos
Format Version: 1

> This file is generated by Kestrova Desktop. Do not edit manually.

## Summary

| Backup Space | Current Device Name | Model | System | Real ID Type | Short ID | Status | Files | Size | Last Seen |
| --- | --- | --- | --- | --- | --- | --- | ---: | ---: | --- |
| Family Photos | Anna's iPhone | iPhone | iOS 17.5 | IDFV | 0A1B2C3D | Known | 5 | 1.0 MB | 2024-05-03T09:30:00Z |
| Family Photos | Bob \| \[iPad\](http://x) \*mini\* line2 | Unknown | Unknown | Unavailable | - | Paired | 0 | 0 B | - |

## Folder Map

```text
Family Photos/
  YYYY/
    MM/
      media files
  .kestrova/
    DeviceInfos.md
    devices.json
    receiver-index.json
    logs/
      receiver.log
    stats/
```

## Storage Policy

- This backup space stores newly completed media under `YYYY/MM/` by the photo or video capture date.
- Changing the archive rule does not move media that has already been finalized.
- If capture metadata is missing or invalid, Kestrova falls back to upload time, then receiver time.
- One backup space can bind one iOS device at a time. Disconnect in Kestrova Desktop before pairing another device.
- Device renames do not move media files; identity changes are recorded in metadata only.

## Bound Device: Anna's iPhone

### Identity

| Field | Value |
| --- | --- |
| Backup Space Name | Family Photos |
| Backup Space ID | space-7 |
| Storage Root | /media/kim/Backup Drive/Family |
| Storage Layout | YYYY/MM under backup space root |
| Current Device Name | Anna's iPhone |
| Previous Device Names | Anna's old phone |
| Model | iPhone |
| Model Identifier | iPhone16,2 |
| System | iOS 17.5 |
| Real Device ID Type | IDFV |
| Short Device ID | 0A1B2C3D |
| Full IDFV | 0a1b2c3d-4e5f-6789-abcd-ef0123456789 |
| Kestrova Client Device ID | dev-anna |
| Paired At | 2024-03-01T08:00:00Z |
| Last Seen At | 2024-05-03T09:30:00Z |

### Backup Statistics

| Metric | Value |
| --- | ---: |
| Total Files | 5 |
| Photos | 2 |
| Videos | 2 |
| Verified Files | 1 |
| Pending Files | 1 |
| Uploading Files | 2 |
| Failed Files | 1 |
| Total Size | 1.0 MB |
| Verified Size | 1.5 KB |
| Latest Backup | 2024-05-03T10:00:00Z |

### Notes

- The backup space name is user controlled and should describe the archive.
- The short ID is metadata only; it is not used as a media folder name.
- If `.kestrova/devices.json` or this report is deleted, Kestrova rebuilds them from the receiver index.

## Bound Device: Bob | \[iPad\](http://x) \*mini\* line2

### Identity

| Field | Value |
| --- | --- |
| Backup Space Name | Family Photos |
| Backup Space ID | space-7 |
| Storage Root | /media/kim/Backup Drive/Family |
| Storage Layout | YYYY/MM under backup space root |
| Current Device Name | Bob \| \[iPad\](http://x) \*mini\* line2 |
| Previous Device Names | - |
| Model | Unknown |
| Model Identifier | - |
| System | Unknown |
| Real Device ID Type | Unavailable |
| Short Device ID | - |
| Full IDFV | - |
| Kestrova Client Device ID | dev-bob |
| Paired At | 2024-04-01T12:00:00Z |
| Last Seen At | - |

### Backup Statistics

| Metric | Value |
| --- | ---: |
| Total Files | 0 |
| Photos | 0 |
| Videos | 0 |
| Verified Files | 0 |
| Pending Files | 0 |
| Uploading Files | 0 |
| Failed Files | 0 |
| Total Size | 0 B |
| Verified Size | 0 B |
| Latest Backup | - |

### Notes

- The backup space name is user controlled and should describe the archive.
- The short ID is metadata only; it is not used as a media folder name.
- If `.kestrova/devices.json` or this report is deleted, Kestrova rebuilds them from the receiver index.

)md";

TEST(DeviceIndexes, DocumentAndReportOfASmallFixtureByteForByte) {
    const Fixture f;
    const auto document =
        device_index_document(f.context, f.devices, f.uploads, f.resources, GENERATED_AT);
    EXPECT_EQ(document.dump(2), EXPECTED_DEVICES_JSON);
    EXPECT_EQ(device_infos_markdown(f.context, document), EXPECTED_REPORT);
}

// An upload filed under another key than its own id (a hand-edited store) counts once for each
// device that has that id, however many records repeat it.
TEST(DeviceIndexes, UploadsFiledUnderOtherKeysCountOncePerDevice) {
    Fixture f;
    const auto refiled = [&](const char* key, const char* id, const char* owner) {
        NativeUpload u = f.uploads.at("up-1");
        u.upload_id = id;
        u.device_id = owner;
        f.uploads[key] = u;
    };
    refiled("copy-of-up-1", "up-1", "dev-anna");  // anna has up-1 already
    refiled("up-9-a", "up-9", "dev-anna");        // an upload without resources, twice
    refiled("up-9-b", "up-9", "dev-anna");
    refiled("bobs-up-1", "up-1", "dev-bob");  // bob's own record of up-1
    const auto document = device_index_document(f.context, f.devices, f.uploads, f.resources, GENERATED_AT);
    const auto row_of = [&](std::string_view id) {
        for (const auto& row : document["devices"]) {
            if (row["client_device_id"] == id) return row;
        }
        return json();
    };
    const Fixture plain;
    const auto fixture = device_index_document(plain.context, plain.devices, plain.uploads, plain.resources, GENERATED_AT);
    auto anna = fixture["devices"][0];
    ASSERT_EQ(anna["client_device_id"], "dev-anna");
    anna["upload_count"] = 3;
    EXPECT_EQ(row_of("dev-anna"), anna);
    const auto bob = row_of("dev-bob");
    EXPECT_EQ(bob["upload_count"], 1);
    EXPECT_EQ(bob["resource_count"], 2);
    EXPECT_EQ(bob["verified_resource_count"], 1);
    EXPECT_EQ(bob["pending_resource_count"], 1);
    EXPECT_EQ(bob["total_bytes"], 1536 + 1048576);
    EXPECT_EQ(bob["latest_backup_at"], "2024-05-02T10:00:00Z");
}

// Only the desktop session: no rows, no device block; no backup space id; the flat rule.
TEST(DeviceIndexes, WithoutPhonesTheReportEndsAfterTheStoragePolicy) {
    const DeviceIndexContext context{"/backups/Solo", "Solo", std::nullopt, " FLAT "};
    NativeDeviceMap devices{{"desktop-ui", device("desktop-ui", "Desktop", "2024-01-01T00:00:00Z")}};
    const auto document = device_index_document(context, devices, {}, {}, GENERATED_AT);
    EXPECT_EQ(document.dump(2), R"({
  "backup_space_id": null,
  "backup_space_name": "Solo",
  "device_count": 0,
  "devices": [],
  "format_version": 1,
  "generated_at": "2024-05-04T12:00:00Z",
  "storage_layout": "backup_space_root_by_media_date",
  "storage_path_pattern": "."
})");
    EXPECT_EQ(device_infos_markdown(context, document), R"(# Kestrova Device Infos

Generated At: 2024-05-04T12:00:00Z
Backup Space: Solo
Format Version: 1

> This file is generated by Kestrova Desktop. Do not edit manually.

## Summary

| Backup Space | Current Device Name | Model | System | Real ID Type | Short ID | Status | Files | Size | Last Seen |
| --- | --- | --- | --- | --- | --- | --- | ---: | ---: | --- |

## Folder Map

```text
Solo/
  media files
  .kestrova/
    DeviceInfos.md
    devices.json
    receiver-index.json
    logs/
      receiver.log
    stats/
```

## Storage Policy

- This backup space stores newly completed media under `./` by the photo or video capture date.
- Changing the archive rule does not move media that has already been finalized.
- If capture metadata is missing or invalid, Kestrova falls back to upload time, then receiver time.
- One backup space can bind one iOS device at a time. Disconnect in Kestrova Desktop before pairing another device.
- Device renames do not move media files; identity changes are recorded in metadata only.

)");
}

TEST(DeviceIndexes, YearRuleAndMissingIdInADeviceBlock) {
    const DeviceIndexContext context{"/b", "Archive", std::nullopt, "yyyy"};
    NativeDeviceMap devices{{"d", device("d", "Phone", "2024-01-01T00:00:00Z")}};
    const auto document = device_index_document(context, devices, {}, {}, GENERATED_AT);
    EXPECT_EQ(document["devices"][0]["backup_space_id"], nullptr);
    EXPECT_EQ(document["storage_path_pattern"], "YYYY");
    const auto report = device_infos_markdown(context, document);
    for (const char* line : {"Archive/\n  YYYY/\n    media files\n  .kestrova/\n",
                             "\n| Backup Space ID | - |\n",
                             "\n| Storage Layout | YYYY under backup space root |\n",
                             "under `YYYY/` by the photo"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
}

TEST(DeviceIndexes, RowsSortByNameBytesThenById) {
    NativeDeviceMap devices;
    for (const auto& [id, name] : std::initializer_list<std::pair<const char*, const char*>>{
             {"d1", "beta"}, {"d2", "Beta"}, {"d3", "Ärger"}, {"d4", "alpha"}, {"d0", "beta"}}) {
        devices[id] = device(id, name, "2024-01-01T00:00:00Z");
    }
    const auto document = device_index_document({"/b", "B", std::nullopt, ""}, devices, {}, {}, GENERATED_AT);
    std::vector<std::string> order;
    for (const auto& row : document["devices"]) order.push_back(row["client_device_id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"d2", "d4", "d0", "d1", "d3"}));
}

// Nothing in a document can make the report fail: wrong types show as "-", 0 and fallbacks.
TEST(DeviceIndexes, ReportToleratesMistypedDocumentValues) {
    const DeviceIndexContext context{"/b", "B", std::nullopt, "yyyy-mm"};
    const auto document = json::parse(R"({"generated_at": 7, "devices": [
        {"current_device_name": 5, "resource_count": "7", "total_bytes": -3, "last_seen_at": "",
         "device_info": "iPhone", "previous_device_names": ["a", 1, "b"], "photo_count": 4}]})");
    const auto report = device_infos_markdown(context, document);
    for (const char* line : {"\nGenerated At: \n",
                             "\n| B | - | Unknown | Unknown | - | - | Paired | 0 | 0 B | - |\n",
                             "\n## Bound Device: \n", "\n| Previous Device Names | a, b |\n",
                             "\n| Photos | 4 |\n", "\n| Total Size | 0 B |\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(device_infos_markdown(context, json::array()).find("## Bound Device"), std::string::npos);
}

TEST(DeviceIndexes, MarkdownCellsCannotBreakTheTableOrRenderMarkup) {
    const struct {
        const char* text;
        const char* cell;
        const char* running;  // md_text
    } cases[] = {
        {"", "-", ""},
        {" \t ", "-", " \t "},
        {"\n", "-", " "},
        {"a|b", "a\\|b", "a|b"},
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"\\|", "\\\\\\|", "\\\\|"},
        {"one\ntwo\r\nthree\rfour", "one two  three four", "one two  three four"},
        {"[x](https://e.example)", "\\[x\\](https://e.example)", "\\[x\\](https://e.example)"},
        {"![i](p.png)", "!\\[i\\](p.png)", "!\\[i\\](p.png)"},
        {"<img src=x onerror=alert(1)>", "\\<img src=x onerror=alert(1)\\>", "\\<img src=x onerror=alert(1)\\>"},
        {"<https://e.example>", "\\<https://e.example\\>", "\\<https://e.example\\>"},
        {"*b* _i_ `c` ~~s~~ &amp; #h", "\\*b\\* \\_i\\_ \\`c\\` \\~\\~s\\~\\~ \\&amp; \\#h",
         "\\*b\\* \\_i\\_ \\`c\\` \\~\\~s\\~\\~ \\&amp; \\#h"},
        {"Kim's iPhone 15 (2), 1.5 KB: ok!", "Kim's iPhone 15 (2), 1.5 KB: ok!", "Kim's iPhone 15 (2), 1.5 KB: ok!"},
        {"Ünïcödé \u3000", "Ünïcödé \u3000", "Ünïcödé \u3000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md_cell(c.text), c.cell) << c.text;
        EXPECT_EQ(md_text(c.text), c.running) << c.text;
    }
}

TEST(DeviceIndexes, SizeTexts) {
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        {1052270, "1.0 MB"},
        {5ULL << 30, "5.0 GB"},
        {1ULL << 40, "1.0 TB"},
        {1ULL << 50, "1024.0 TB"},
        {UINT64_MAX, "16777216.0 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_index_size_text(c.bytes), c.text) << c.bytes;
}

// The ledger keeps each device's figures as resources and upload records come and go; after
// every change they are what a walk over the upload records counts, records filed under other
// keys included, and the whole ledger is what a rebuild gives.
TEST(DeviceIndexes, LedgerDeviceFiguresMatchTheWalkAfterRandomChanges) {
    std::mt19937 random(19);
    const auto pick = [&](const auto& options) { return options[random() % std::size(options)]; };
    const char* const device_ids[] = {"dev-anna", "dev-bob", " dev-cat "};
    const char* const times[] = {"2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z", "2024-05-03T10:00:00Z"};
    const char* const statuses[] = {"pending", "uploading", "verifying", "committing", "failed", "verified", "paused"};
    const char* const media_types[] = {"image/heic", "video/quicktime", "application/octet-stream"};

    NativeUploadMap uploads;
    const auto upload_record = [&](std::string id, std::string device_id) {
        NativeUpload u;
        u.upload_id = std::move(id);
        u.device_id = std::move(device_id);
        u.device_name = "Phone";
        u.created_at = pick(times);
        return u;
    };
    for (int i = 0; i < 4; ++i) {
        NativeUpload u = upload_record(fmt::format("up-{}", i), pick(device_ids));
        uploads.emplace(u.upload_id, u);
    }
    uploads.emplace("copy-of-up-0", uploads.at("up-0"));                    // same device: counts once
    uploads.emplace("bobs-up-1", upload_record("up-1", "dev-bob"));         // bob's own record of up-1
    uploads.emplace("cats-up-1", upload_record("up-1", " dev-cat "));
    uploads.emplace("cats-up-1-again", upload_record("up-1", " dev-cat "));  // twice: once

    NativeResourceMap resources;
    NativeReceiverStatusLedger ledger = rebuild_status_ledger(resources, uploads, {});
    int next_upload = 4;
    int next_resource = 0;
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE(step);
        const unsigned choice = random() % 10;
        if (choice == 0) {
            NativeUpload u = upload_record(fmt::format("up-{}", next_upload++), pick(device_ids));
            uploads.emplace(u.upload_id, u);
            ledger.add_upload(u);
        } else if (choice == 1 && !uploads.empty()) {
            auto gone = std::next(uploads.begin(), static_cast<long>(random() % uploads.size()));
            const NativeUpload u = gone->second;
            uploads.erase(gone);
            ledger.remove_upload(u, uploads);
        } else if (choice <= 3 && !resources.empty()) {
            const std::string id = fmt::format("r-{}", random() % next_resource);
            if (const auto previous = resources.find(id)) {
                resources.erase(id);
                replace_status_resource(ledger, *previous, resources, uploads);
            }
        } else {
            // New or replaced, of a held upload, a gone one or one never held.
            const int n = next_resource > 0 && random() % 2 ? static_cast<int>(random() % next_resource) : next_resource++;
            const std::string upload_id = fmt::format("up-{}", random() % (next_upload + 1));
            NativeResource r = resource(fmt::format("r-{}", n), upload_id, pick(media_types), pick(statuses),
                                        random() % 5000, pick(times));
            if (const auto previous = resources.find(r.resource_id)) {
                resources.insert_or_assign(r);
                replace_status_resource(ledger, *previous, resources, uploads);
            } else {
                resources.insert(r);
                ledger.add(r, uploads);
            }
        }
        ASSERT_TRUE(ledger.device_totals == device_totals_of(uploads, upload_totals_of(resources)));
        ledger.refresh_latest_upload();
        NativeReceiverStatusLedger moved = ledger;
        for (auto* sets : {&moved.upload_candidates, &moved.active_upload_candidates}) {
            std::erase_if(*sets, [](const auto& entry) { return entry.second.empty(); });
        }
        ASSERT_TRUE(moved == rebuild_status_ledger(resources, uploads, {}));
    }

    NativeDeviceMap devices;
    for (const char* id : device_ids) devices.emplace(id, device(id, id, "2024-01-01T00:00:00Z"));
    const Fixture f;
    EXPECT_EQ(device_index_document_from(f.context, devices, ledger.device_totals, GENERATED_AT),
              device_index_document(f.context, devices, uploads, resources, GENERATED_AT));
}

TEST(WriteDeviceIndexes, WritesBothFilesAndRemovesTheOlderTopLevelReport) {
    ScratchFolder dir;
    Fixture f;
    f.context.backup_root = dir / "drive/Family";  // missing parents are created
    fs::create_directories(f.context.backup_root);
    write_file(f.context.backup_root / "DeviceInfos.md", "old report");

    ASSERT_TRUE(write_device_indexes_at(f.context, f.devices, f.uploads, f.resources, GENERATED_AT));
    const auto metadata = f.context.backup_root / ".kestrova";
    const auto document = device_index_document(f.context, f.devices, f.uploads, f.resources, GENERATED_AT);
    EXPECT_EQ(read_file(metadata / "devices.json"), document.dump(2));
    EXPECT_EQ(read_file(metadata / "DeviceInfos.md"), device_infos_markdown(f.context, document));
    EXPECT_FALSE(fs::exists(f.context.backup_root / "DeviceInfos.md"));
    EXPECT_EQ(std::distance(fs::directory_iterator(metadata), fs::directory_iterator()), 2);
    // The rows of the desktop session never reach either file.
    EXPECT_EQ(read_file(metadata / "devices.json").find("desktop-ui"), std::string::npos);
    EXPECT_EQ(read_file(metadata / "DeviceInfos.md").find("desktop-ui"), std::string::npos);

    // A folder of that name is not the older report: it stays.
    fs::create_directory(f.context.backup_root / "DeviceInfos.md");
    ASSERT_TRUE(write_device_indexes_at(f.context, f.devices, f.uploads, f.resources, GENERATED_AT));
    EXPECT_TRUE(fs::is_directory(f.context.backup_root / "DeviceInfos.md"));
}

// A top-level DeviceInfos.md that a record names as its stored file is a photo, whatever
// spelling of its path the record holds; a record of another file of that name keeps nothing.
TEST(WriteDeviceIndexes, ATopLevelReportThatARecordNamesStays) {
    ScratchFolder dir;
    Fixture f;
    f.context.backup_root = dir / "space";
    fs::create_directories(f.context.backup_root / "2024");
    const auto top = f.context.backup_root / "DeviceInfos.md";
    write_file(top, "photo bytes");
    NativeResource photo;
    photo.resource_id = "r-photo";
    photo.upload_id = "up-1";
    photo.status = "verified";
    for (const fs::path& recorded : {top, dir / "space/./DeviceInfos.md"}) {
        SCOPED_TRACE(recorded.string());
        photo.final_path = recorded.string();
        f.resources.insert_or_assign(photo);
        ASSERT_TRUE(write_device_indexes_at(f.context, f.devices, f.uploads, f.resources, GENERATED_AT));
        EXPECT_EQ(read_file(top), "photo bytes");
    }

    write_file(f.context.backup_root / "2024/DeviceInfos.md", "another photo");
    photo.final_path = (f.context.backup_root / "2024/DeviceInfos.md").string();
    f.resources.insert_or_assign(photo);
    ASSERT_TRUE(write_device_indexes_at(f.context, f.devices, f.uploads, f.resources, GENERATED_AT));
    EXPECT_FALSE(fs::exists(top));
    EXPECT_EQ(read_file(f.context.backup_root / "2024/DeviceInfos.md"), "another photo");
}

TEST(WriteDeviceIndexes, CreatesTheBackupFolderAndStampsTheCurrentTime) {
    ScratchFolder dir;
    const auto root = dir / "new/space";
    ASSERT_TRUE(write_device_indexes(root, "Space", std::nullopt, "yyyy-mm", {}, {}, {}));
    const auto document = json::parse(read_file(root / ".kestrova/devices.json"));
    EXPECT_TRUE(std::regex_match(document["generated_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_TRUE(fs::exists(root / ".kestrova/DeviceInfos.md"));
}

// Each step stops the rest: a failed devices.json leaves the old report (and the older
// top-level copy); a failed report keeps the new devices.json.
TEST(WriteDeviceIndexes, StopsAtTheFirstFailedStep) {
    const struct {
        sys::Op op;
        uint64_t nth;
        int error;
        const char* expected;  // {} is the metadata folder
        bool index_replaced;
    } cases[] = {
        {sys::Op::mkdir, 1, EACCES, "unable to create Kestrova metadata folder: Permission denied (os error 13)", false},
        {sys::Op::open, 1, ENOSPC, "unable to write {}/devices.json: No space left on device (os error 28)", false},
        {sys::Op::rename, 1, EIO, "unable to store {}/devices.json: Input/output error (os error 5)", false},
        {sys::Op::sync, 2, EIO, "unable to sync receiver metadata folder: Input/output error (os error 5)", true},
        {sys::Op::rename, 2, EROFS, "unable to store {}/DeviceInfos.md: Read-only file system (os error 30)", true},
    };
    for (const auto& c : cases) {
        ScratchFolder dir;
        Fixture f;
        f.context.backup_root = dir.path();
        const auto metadata = dir / ".kestrova";
        if (c.op != sys::Op::mkdir) {
            fs::create_directory(metadata);
            write_file(metadata / "devices.json", "old index");
            write_file(metadata / "DeviceInfos.md", "old report");
        }
        write_file(dir / "DeviceInfos.md", "older report");

        Status result;
        {
            sys::FaultScope fault(c.op, c.nth, c.error);
            result = write_device_indexes_at(f.context, f.devices, f.uploads, f.resources, GENERATED_AT);
            EXPECT_TRUE(fault.fired()) << c.expected;
        }
        ASSERT_FALSE(result.has_value()) << c.expected;
        EXPECT_EQ(result.error(), fmt::format(fmt::runtime(c.expected), metadata.string()));
        if (c.op == sys::Op::mkdir) {
            EXPECT_FALSE(fs::exists(metadata));
        } else {
            EXPECT_EQ(read_file(metadata / "devices.json") == "old index", !c.index_replaced) << c.expected;
            EXPECT_EQ(read_file(metadata / "DeviceInfos.md"), "old report") << c.expected;
        }
        EXPECT_EQ(read_file(dir / "DeviceInfos.md"), "older report") << c.expected;
    }
}

TEST(WriteDeviceIndexes, ASerializationFailureWritesNothing) {
    ScratchFolder dir;
    NativeDeviceMap devices{{"d", device("d", "bad \xff name", "2024-01-01T00:00:00Z")}};
    const auto result = write_device_indexes(dir.path(), "Space", std::nullopt, "yyyy-mm", devices, {}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("unable to serialize device index: ")) << result.error();
    EXPECT_FALSE(fs::exists(dir / ".kestrova/devices.json"));
    EXPECT_FALSE(fs::exists(dir / ".kestrova/DeviceInfos.md"));
}

}  // namespace
}  // namespace kestrova::native_receiver
