#include "native_receiver/core/device_indexes.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/durable_file.hpp"
#include "common/fault_injection.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/core/device_info.hpp"
#include "native_receiver/store/reserved_names.hpp"

namespace kestrova::native_receiver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view DESKTOP_DEVICE_ID = "desktop-ui";
constexpr std::string_view STORAGE_LAYOUT = "backup_space_root_by_media_date";

json optional_text(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

// Reading values of a document row: anything missing or of another type is an empty text,
// 0, or no device_info.
std::string row_text(const json& row, std::string_view key) {
    if (!row.is_object()) return {};
    const auto found = row.find(key);
    if (found == row.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

uint64_t row_count(const json& row, std::string_view key) {
    if (!row.is_object()) return 0;
    const auto found = row.find(key);
    if (found == row.end()) return 0;
    if (found->is_number_unsigned()) return found->get<uint64_t>();
    if (found->is_number_integer()) {
        const auto value = found->get<int64_t>();
        return value > 0 ? static_cast<uint64_t>(value) : 0;
    }
    return 0;
}

std::optional<json> row_device_info(const json& row) {
    if (!row.is_object()) return std::nullopt;
    const auto found = row.find("device_info");
    if (found == row.end() || !found->is_object()) return std::nullopt;
    return *found;
}

std::string_view storage_layout_label(std::string_view rule) {
    if (rule == "yyyy") return "YYYY under backup space root";
    if (rule == "flat") return "backup space root (flat)";
    return "YYYY/MM under backup space root";
}

// The media tree of the folder map, below the backup space's own line.
std::string_view media_tree(std::string_view rule) {
    if (rule == "yyyy") return "  YYYY/\n    media files\n";
    if (rule == "flat") return "  media files\n";
    return "  YYYY/\n    MM/\n      media files\n";
}

// A line inside the fenced folder map: code text is shown literally, so only a line break
// could break out of it.
std::string code_line_text(std::string_view text) {
    std::string out(text);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return out;
}

// ASCII punctuation that can open inline markup where these texts land: inside table cells
// and after a fixed prefix on a line, never at a line start.
bool opens_markup(char c) {
    switch (c) {
        case '\\': case '`': case '*': case '_': case '[': case ']':
        case '<': case '>': case '&': case '~': case '#':
            return true;
        default:
            return false;
    }
}

std::string escape_markdown(std::string_view text, bool in_table) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            // Either one ends a Markdown line, which would end the table row.
            out += ' ';
        } else if (opens_markup(c) || (in_table && c == '|')) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string joined_names(const json& row) {
    std::string out;
    if (!row.is_object()) return out;
    const auto found = row.find("previous_device_names");
    if (found == row.end() || !found->is_array()) return out;
    for (const auto& name : *found) {
        if (!name.is_string()) continue;
        if (!out.empty()) out += ", ";
        out += name.get_ref<const std::string&>();
    }
    return out;
}

void append_line(std::string& out, std::string_view line) {
    out += line;
    out += '\n';
}

void append_pair(std::string& out, std::string_view label, std::string_view value) {
    out += fmt::format("| {} | {} |\n", md_cell(label), md_cell(value));
}

}  // namespace

std::string md_text(std::string_view text) { return escape_markdown(text, false); }

std::string md_cell(std::string_view text) {
    auto cell = escape_markdown(text, true);
    if (trim(cell).empty()) return "-";
    return cell;
}

std::string device_index_size_text(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr std::string_view UNITS[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(UNITS)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

UploadTotals upload_totals_of(const NativeResourceMap& resources) {
    UploadTotals totals;
    resources.for_each([&](std::string_view, const NativeResource& resource) { totals[resource.upload_id].add(resource); });
    return totals;
}

DeviceTotals device_totals_of(const NativeUploadMap& uploads, const UploadTotals& upload_totals) {
    DeviceTotals totals;
    // Each upload id counts once per device: a map keyed by the ids holds each once, and a
    // record filed under another key than its own id (a hand-edited store) is counted only when
    // no other record of that device has its id.
    std::set<std::pair<std::string_view, std::string_view>> misfiled;  // device id, upload id
    const auto totals_of = [&](std::string_view upload_id) -> const TransferAggregate* {
        const auto found = upload_totals.find(upload_id);
        return found == upload_totals.end() ? nullptr : &found->second;
    };
    for (const auto& [key, upload] : uploads) {
        if (key != upload.upload_id) {
            const auto same_id = uploads.find(upload.upload_id);
            if (same_id != uploads.end() && same_id->second.upload_id == upload.upload_id &&
                same_id->second.device_id == upload.device_id) {
                continue;
            }
            if (!misfiled.emplace(upload.device_id, upload.upload_id).second) continue;
        }
        totals[upload.device_id].add_upload(totals_of(upload.upload_id));
    }
    return totals;
}

std::vector<json> device_index_rows(const DeviceIndexContext& context, const NativeDeviceMap& devices,
                                    const NativeUploadMap& uploads, const NativeResourceMap& resources) {
    return device_index_rows_from(context, devices, device_totals_of(uploads, upload_totals_of(resources)));
}

std::vector<json> device_index_rows_from(const DeviceIndexContext& context,
                                         const NativeDeviceMap& devices,
                                         const DeviceTotals& sums) {
    const auto rule = normalize_archive_rule(context.archive_rule);
    const auto pattern = storage_path_pattern(rule);
    const auto space_id = optional_text(context.backup_space_id);
    const auto storage_root = display_path(context.backup_root);
    static const DeviceUploadTotals no_uploads;

    std::vector<json> rows;
    rows.reserve(devices.size());
    for (const auto& [key, device] : devices) {
        if (trim(device.client_device_id) == DESKTOP_DEVICE_ID) continue;

        const auto found_sums = sums.find(device.client_device_id);
        const DeviceUploadTotals& figures = found_sums == sums.end() ? no_uploads : found_sums->second;

        const auto info = normalized_device_info(device.device_info);
        const auto real_id = device_info_text(info, "vendor_identifier");

        json row = json::object();
        row["backup_space_id"] = space_id;
        row["backup_space_name"] = context.backup_space_name;
        row["client_device_id"] = device.client_device_id;
        row["client_device_name"] = device.client_device_name;
        row["current_device_name"] = device.client_device_name;
        row["device_info"] = info ? *info : json(nullptr);
        row["failed_resource_count"] = figures.failed_count;
        row["last_seen_at"] = optional_text(device.last_seen_at);
        const std::string* latest_backup = figures.latest_backup_at();
        row["latest_backup_at"] = latest_backup ? json(*latest_backup) : json(nullptr);
        row["model_slug"] = device_model_slug(info, device.client_device_name);
        row["paired_at"] = device.paired_at;
        row["pending_resource_count"] = figures.pending_count;
        row["photo_count"] = figures.photo_count;
        row["previous_device_names"] = device.previous_device_names;
        row["real_device_id"] = optional_text(real_id);
        row["real_device_id_type"] = real_id ? "IDFV" : "Unavailable";
        row["resource_count"] = figures.resource_count;
        row["short_device_id"] = optional_text(device_short_identifier(info));
        row["storage_layout"] = STORAGE_LAYOUT;
        row["storage_path_pattern"] = pattern;
        row["storage_root"] = storage_root;
        row["total_bytes"] = figures.total_bytes.value();
        row["upload_count"] = figures.upload_count;
        row["uploading_resource_count"] = figures.uploading_count;
        row["verified_bytes"] = figures.verified_bytes.value();
        row["verified_resource_count"] = figures.verified_count;
        row["video_count"] = figures.video_count;
        rows.push_back(std::move(row));
    }
    return rows;
}

json device_index_document(const DeviceIndexContext& context, const NativeDeviceMap& devices,
                           const NativeUploadMap& uploads, const NativeResourceMap& resources,
                           std::string_view generated_at) {
    return device_index_document_from(context, devices, device_totals_of(uploads, upload_totals_of(resources)),
                                      generated_at);
}

json device_index_document_from(const DeviceIndexContext& context, const NativeDeviceMap& devices,
                                const DeviceTotals& device_totals, std::string_view generated_at) {
    auto rows = device_index_rows_from(context, devices, device_totals);
    std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
        const auto name_a = row_text(a, "current_device_name");
        const auto name_b = row_text(b, "current_device_name");
        if (name_a != name_b) return name_a < name_b;
        return row_text(a, "client_device_id") < row_text(b, "client_device_id");
    });

    json document = json::object();
    document["backup_space_id"] = optional_text(context.backup_space_id);
    document["backup_space_name"] = context.backup_space_name;
    document["device_count"] = static_cast<uint64_t>(rows.size());
    document["devices"] = json::array();
    for (auto& row : rows) document["devices"].push_back(std::move(row));
    document["format_version"] = 1;
    document["generated_at"] = generated_at;
    document["storage_layout"] = STORAGE_LAYOUT;
    document["storage_path_pattern"] = storage_path_pattern(normalize_archive_rule(context.archive_rule));
    return document;
}

std::string device_infos_markdown(const DeviceIndexContext& context, const json& document) {
    const auto rule = normalize_archive_rule(context.archive_rule);
    const auto pattern = storage_path_pattern(rule);
    const auto& space_name = context.backup_space_name;
    static const json no_rows = json::array();
    const json* rows = &no_rows;
    if (document.is_object()) {
        const auto found = document.find("devices");
        if (found != document.end() && found->is_array()) rows = &*found;
    }

    std::string out;
    append_line(out, "# Kestrova Device Infos");
    append_line(out, "");
    append_line(out, fmt::format("Generated At: {}", row_text(document, "generated_at")));
    append_line(out, fmt::format("Backup Space: {}", md_text(space_name)));
    append_line(out, "Format Version: 1");
    append_line(out, "");
    append_line(out, "> This file is generated by Kestrova Desktop. Do not edit manually.");
    append_line(out, "");

    append_line(out, "## Summary");
    append_line(out, "");
    append_line(out, "| Backup Space | Current Device Name | Model | System | Real ID Type | Short ID | "
                     "Status | Files | Size | Last Seen |");
    append_line(out, "| --- | --- | --- | --- | --- | --- | --- | ---: | ---: | --- |");
    for (const auto& row : *rows) {
        const auto info = row_device_info(row);
        out += fmt::format(
            "| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", md_cell(space_name),
            md_cell(row_text(row, "current_device_name")),
            md_cell(device_model_markdown_label(info)),
            md_cell(device_system_label(info).value_or("Unknown")),
            md_cell(row_text(row, "real_device_id_type")), md_cell(row_text(row, "short_device_id")),
            row_text(row, "last_seen_at").empty() ? "Paired" : "Known",
            row_count(row, "resource_count"),
            md_cell(device_index_size_text(row_count(row, "total_bytes"))),
            md_cell(row_text(row, "last_seen_at")));
    }
    append_line(out, "");

    append_line(out, "## Folder Map");
    append_line(out, "");
    append_line(out, "```text");
    append_line(out, fmt::format("{}/", code_line_text(space_name)));
    out += media_tree(rule);
    append_line(out, "  .kestrova/");
    append_line(out, "    DeviceInfos.md");
    append_line(out, "    devices.json");
    append_line(out, "    receiver-index.json");
    append_line(out, "    logs/");
    append_line(out, "      receiver.log");
    append_line(out, "    stats/");
    append_line(out, "```");
    append_line(out, "");

    append_line(out, "## Storage Policy");
    append_line(out, "");
    append_line(out, fmt::format("- This backup space stores newly completed media under `{}/` by the "
                                 "photo or video capture date.",
                                 pattern));
    append_line(out, "- Changing the archive rule does not move media that has already been finalized.");
    append_line(out, "- If capture metadata is missing or invalid, Kestrova falls back to upload time, "
                     "then receiver time.");
    append_line(out, "- One backup space can bind one iOS device at a time. Disconnect in Kestrova "
                     "Desktop before pairing another device.");
    append_line(out, "- Device renames do not move media files; identity changes are recorded in "
                     "metadata only.");
    append_line(out, "");

    const auto storage_root = display_path(context.backup_root);
    for (const auto& row : *rows) {
        const auto info = row_device_info(row);
        append_line(out, fmt::format("## Bound Device: {}", md_text(row_text(row, "current_device_name"))));
        append_line(out, "");
        append_line(out, "### Identity");
        append_line(out, "");
        append_line(out, "| Field | Value |");
        append_line(out, "| --- | --- |");
        append_pair(out, "Backup Space Name", space_name);
        append_pair(out, "Backup Space ID", context.backup_space_id.value_or(""));
        append_pair(out, "Storage Root", storage_root);
        append_pair(out, "Storage Layout", storage_layout_label(rule));
        append_pair(out, "Current Device Name", row_text(row, "current_device_name"));
        append_pair(out, "Previous Device Names", joined_names(row));
        append_pair(out, "Model", device_model_markdown_label(info));
        append_pair(out, "Model Identifier", device_info_text(info, "model_identifier").value_or(""));
        append_pair(out, "System", device_system_label(info).value_or("Unknown"));
        append_pair(out, "Real Device ID Type", row_text(row, "real_device_id_type"));
        append_pair(out, "Short Device ID", row_text(row, "short_device_id"));
        append_pair(out, "Full IDFV", row_text(row, "real_device_id"));
        append_pair(out, "Kestrova Client Device ID", row_text(row, "client_device_id"));
        append_pair(out, "Paired At", row_text(row, "paired_at"));
        append_pair(out, "Last Seen At", row_text(row, "last_seen_at"));
        append_line(out, "");
        append_line(out, "### Backup Statistics");
        append_line(out, "");
        append_line(out, "| Metric | Value |");
        append_line(out, "| --- | ---: |");
        const auto count = [&](std::string_view key) { return fmt::format("{}", row_count(row, key)); };
        append_pair(out, "Total Files", count("resource_count"));
        append_pair(out, "Photos", count("photo_count"));
        append_pair(out, "Videos", count("video_count"));
        append_pair(out, "Verified Files", count("verified_resource_count"));
        append_pair(out, "Pending Files", count("pending_resource_count"));
        append_pair(out, "Uploading Files", count("uploading_resource_count"));
        append_pair(out, "Failed Files", count("failed_resource_count"));
        append_pair(out, "Total Size", device_index_size_text(row_count(row, "total_bytes")));
        append_pair(out, "Verified Size", device_index_size_text(row_count(row, "verified_bytes")));
        append_pair(out, "Latest Backup", row_text(row, "latest_backup_at"));
        append_line(out, "");
        append_line(out, "### Notes");
        append_line(out, "");
        append_line(out, "- The backup space name is user controlled and should describe the archive.");
        append_line(out, "- The short ID is metadata only; it is not used as a media folder name.");
        append_line(out, "- If `.kestrova/devices.json` or this report is deleted, Kestrova rebuilds "
                         "them from the receiver index.");
        append_line(out, "");
    }
    return out;
}

Status write_device_indexes_at(const DeviceIndexContext& context, const NativeDeviceMap& devices,
                               const NativeUploadMap& uploads, const NativeResourceMap& resources,
                               std::string_view generated_at) {
    return write_device_indexes_from(context, devices, device_totals_of(uploads, upload_totals_of(resources)),
                                     resources, generated_at);
}

Status write_device_indexes_from(const DeviceIndexContext& context, const NativeDeviceMap& devices,
                                 const DeviceTotals& device_totals, const NativeResourceMap& resources,
                                 std::string_view generated_at) {
    const auto metadata = context.backup_root / METADATA_FOLDER_NAME;
    if (auto created = sys::create_private_directory(metadata); !created) {
        return fail(fmt::format("unable to create Kestrova metadata folder: {}", created.error().text()));
    }

    const auto document = device_index_document_from(context, devices, device_totals, generated_at);
    std::string bytes;
    try {
        bytes = document.dump(2);
    } catch (const json::exception& error) {
        return fail(fmt::format("unable to serialize device index: {}", error.what()));
    }

    if (auto written = write_atomic(metadata / DEVICE_INDEX_FILE_NAME, bytes); !written) return written;
    if (auto written = write_atomic(metadata / DEVICE_REPORT_FILE_NAME,
                                    device_infos_markdown(context, document));
        !written) {
        return written;
    }

    // The report's place in the older layout; a folder of that name is not ours to remove, nor
    // a file that a record names as its stored file.
    const auto old_report = context.backup_root / DEVICE_REPORT_FILE_NAME;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(old_report, ec)) && !records_resource_file(resources, old_report)) {
        (void)sys::unlink(old_report);
    }
    return {};
}

Status write_device_indexes(const fs::path& backup_root, std::string_view backup_space_name,
                            const std::optional<std::string>& backup_space_id,
                            std::string_view archive_rule, const NativeDeviceMap& devices,
                            const NativeUploadMap& uploads, const NativeResourceMap& resources) {
    const DeviceIndexContext context{backup_root, std::string(backup_space_name), backup_space_id,
                                     std::string(archive_rule)};
    return write_device_indexes_at(context, devices, uploads, resources, iso8601_now());
}

}  // namespace kestrova::native_receiver
