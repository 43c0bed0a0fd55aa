// kestrova-receiver: a development harness that runs the receiver of one backup folder without
// the desktop, so tests and developers can check it from outside.
//
//     kestrova-receiver inspect BACKUP_DIR [--archive-rule RULE]
//
// `inspect` loads the folder exactly as a receiver start does (migration, crash recovery,
// pruning and the save after a repair) and prints one JSON object: the receiver id, the
// resource ids by status, the status ledger's totals and the device count. A load failure
// prints its text on standard error and exits 1; a usage error exits 2.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrova::native_receiver;

constexpr int EXIT_LOAD_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "usage: kestrova-receiver inspect BACKUP_DIR [--archive-rule RULE]\n";

struct Arguments {
    std::vector<std::string_view> positional;
    std::map<std::string_view, std::string_view> options;  // "--name" -> value
};

// Every option takes one value; the options a command accepts are checked by the command.
std::optional<Arguments> parse_arguments(int argc, char** argv, int first) {
    Arguments out;
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--")) {
            if (i + 1 >= argc) return std::nullopt;
            out.options[arg] = argv[++i];
        } else {
            out.positional.push_back(arg);
        }
    }
    return out;
}

int usage_error(std::string_view message) {
    std::cerr << "kestrova-receiver: " << message << "\n" << USAGE;
    return EXIT_USAGE;
}

nlohmann::json totals_json(const kestrova::native_receiver::TransferAggregate& totals) {
    nlohmann::json status_counts = nlohmann::json::object();
    for (const auto& [status, count] : totals.status_counts) status_counts[status] = count;
    return {
        {"resource_count", totals.resource_count},
        {"verified_resource_count", totals.verified_resource_count},
        {"verified_bytes", totals.verified_bytes.value()},
        {"pending_resource_count", totals.pending_resource_count},
        {"uploading_resource_count", totals.uploading_resource_count},
        {"failed_resource_count", totals.failed_resource_count},
        {"audit_failed_resource_count", totals.audit_failed_resource_count},
        {"received_bytes_sum", totals.received_bytes_sum.value()},
        {"bounded_received_bytes", totals.bounded_received_bytes.value()},
        {"total_bytes", totals.total_bytes.value()},
        {"stored_resource_count", totals.stored_resource_count},
        {"photo_count", totals.photo_count},
        {"video_count", totals.video_count},
        {"other_count", totals.other_count},
        {"status_counts", std::move(status_counts)},
        {"latest_updated_at", totals.latest_updated_at ? nlohmann::json(*totals.latest_updated_at) : nlohmann::json()},
    };
}

int inspect(const Arguments& arguments) {
    if (arguments.positional.size() != 1) return usage_error("inspect takes one backup folder");
    std::string_view archive_rule = "yyyy-mm";
    for (const auto& [name, value] : arguments.options) {
        if (name != "--archive-rule") return usage_error("unknown option " + std::string(name));
        archive_rule = value;
    }
    std::error_code ec;
    // Resources store absolute staging paths; a relative folder is taken from here.
    const fs::path backup_root = fs::absolute(fs::path(arguments.positional.front()), ec);
    if (ec) return usage_error("cannot resolve the backup folder: " + ec.message());
    const fs::path staging = backup_root / metadata_folder_name / "tmp";

    auto core = NativeReceiverCore::load_with_archive_rule("", backup_root, staging, "", "", std::nullopt, archive_rule);
    if (!core) {
        std::cerr << core.error() << "\n";
        return EXIT_LOAD_FAILED;
    }

    nlohmann::json by_status = nlohmann::json::object();
    for (const auto& [id, resource] : core->resources) by_status[resource.status].push_back(id);
    for (auto& [status, ids] : by_status.items()) std::sort(ids.begin(), ids.end());

    const nlohmann::json report = {
        {"receiver_id", core->receiver_id},
        {"resources_by_status", std::move(by_status)},
        {"totals", totals_json(core->status_ledger.totals)},
        {"device_count", core->devices.size()},
    };
    std::cout << report.dump(2) << "\n";
    return 0;
}

struct Command {
    std::string_view name;
    std::function<int(const Arguments&)> run;
};

const Command COMMANDS[] = {
    {"inspect", inspect},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command given");
    const std::string_view name = argv[1];
    for (const auto& command : COMMANDS) {
        if (command.name != name) continue;
        auto arguments = parse_arguments(argc, argv, 2);
        if (!arguments) return usage_error("an option is missing its value");
        try {
            return command.run(*arguments);
        } catch (const std::exception& error) {
            std::cerr << "kestrova-receiver: " << error.what() << "\n";
            return EXIT_LOAD_FAILED;
        }
    }
    return usage_error("unknown command " + std::string(name));
}
