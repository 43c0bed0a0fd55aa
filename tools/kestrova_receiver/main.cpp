// kestrova-receiver: a development harness that runs the receiver of one backup folder without
// the desktop, so tests and developers can check it from outside.
//
//     kestrova-receiver inspect BACKUP_DIR [--archive-rule RULE]
//     kestrova-receiver serve BACKUP_DIR [--port N] [--port-range A-B] [--host HOST] [--archive-rule R]
//                                        [--space-name NAME] [--print-desktop-token]
//
// `inspect` loads the folder exactly as a receiver start does (migration, crash recovery,
// pruning and the save after a repair) and prints one JSON object: the receiver id, the
// resource ids by status, the status ledger's totals and the device count. A load failure
// prints its text on standard error and exits 1; a usage error exits 2.
//
// `serve` starts the receiver as the desktop does, through NativeReceiverHandle::ensure, with
// the base URL https://HOST:PORT (HOST default 127.0.0.1). Without --port it prefers 8765 and
// falls back to 8765-8795; --port N alone tries only N (0 lets the system pick); --port-range
// gives the fallback ports. The TLS key lives in $XDG_DATA_HOME/Kestrova/tls. Once it runs it
// prints one JSON line with receiver_url, control_url, port, tls_public_key_sha256,
// pairing_code and receiver_id (and desktop_token with --print-desktop-token, the bearer token
// of the desktop's session, for desktop-only routes); it serves until SIGTERM or SIGINT, then
// stops through NativeReceiverHandle::stop and exits 0. A start failure prints its text on
// standard error and exits 1.

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/library/media_import_loop.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/receiver_handle.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrova::native_receiver;

constexpr int EXIT_LOAD_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "usage: kestrova-receiver inspect BACKUP_DIR [--archive-rule RULE]\n"
    "       kestrova-receiver serve BACKUP_DIR [--port N] [--port-range A-B] [--host HOST] [--archive-rule R]\n"
    "                                          [--space-name NAME] [--print-desktop-token]\n";

struct Arguments {
    std::vector<std::string_view> positional;
    std::map<std::string_view, std::string_view> options;  // "--name" -> value
    std::vector<std::string_view> flags;                  // options without a value
};

// Options that take no value.
constexpr std::string_view FLAGS[] = {"--print-desktop-token"};

// Every other option takes one value; the options a command accepts are checked by the command.
std::optional<Arguments> parse_arguments(int argc, char** argv, int first) {
    Arguments out;
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (std::find(std::begin(FLAGS), std::end(FLAGS), arg) != std::end(FLAGS)) {
            out.flags.push_back(arg);
        } else if (arg.starts_with("--")) {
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
    if (!arguments.flags.empty()) return usage_error("unknown option " + std::string(arguments.flags.front()));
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
    core->resources.for_each(
        [&](std::string_view id, const NativeResource& resource) { by_status[resource.status].push_back(id); });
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

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// "A-B" with A <= B.
std::optional<PortRange> parse_port_range(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = parse_port(text.substr(0, dash));
    const auto last = parse_port(text.substr(dash + 1));
    if (!first || !last || *first > *last) return std::nullopt;
    return PortRange{*first, *last};
}

int start_failed(std::string_view message) {
    std::cerr << message << "\n";
    return EXIT_LOAD_FAILED;
}

int serve(const Arguments& arguments) {
    if (arguments.positional.size() != 1) return usage_error("serve takes one backup folder");
    std::optional<std::uint16_t> port;
    std::optional<PortRange> port_range;
    std::string host = "127.0.0.1";
    std::string archive_rule = "yyyy-mm";
    std::string space_name(DEFAULT_BACKUP_SPACE_NAME);
    bool print_desktop_token = false;
    for (const auto flag : arguments.flags) {
        if (flag == "--print-desktop-token") print_desktop_token = true;
    }
    for (const auto& [name, value] : arguments.options) {
        if (name == "--port") {
            port = parse_port(value);
            if (!port) return usage_error("invalid port " + std::string(value));
        } else if (name == "--port-range") {
            port_range = parse_port_range(value);
            if (!port_range) return usage_error("invalid port range " + std::string(value));
        } else if (name == "--host") {
            host = value;
        } else if (name == "--archive-rule") {
            archive_rule = value;
        } else if (name == "--space-name") {
            space_name = value;
        } else {
            return usage_error("unknown option " + std::string(name));
        }
    }
    std::error_code ec;
    const fs::path backup_root = fs::absolute(fs::path(arguments.positional.front()), ec);
    if (ec) return usage_error("cannot resolve the backup folder: " + ec.message());

    // The signals that end the run are taken by sigwait below; the receiver's threads, started
    // from here on, inherit the mask, so none of them takes the signal first.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // As the desktop's default receiver: 8765 first, then the rest of 8765-8795.
    const std::uint16_t preferred_port = port.value_or(8765);
    if (!port && !port_range) port_range = PortRange{8765, 8795};
    const std::string bracketed_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;

    NativeReceiverHandle handle(NativeReceiverServices{.connection_services = receiver_connection_services,
                                                       .media_import_loop = library::media_import_loop});
    const auto status = handle.ensure(fmt::format("https://{}:{}", bracketed_host, preferred_port), preferred_port,
                                      backup_root, DEFAULT_RECEIVER_NAME, space_name, std::nullopt, archive_rule,
                                      port_range);
    if (!status) return start_failed(status.error());

    std::string pairing_code;
    std::string receiver_id;
    if (auto held = handle.runtime()->core->lock()) {
        pairing_code = (*held)->pairing_code;
        receiver_id = (*held)->receiver_id;
    }
    nlohmann::json ready = {
        {"receiver_url", status->receiver_url},
        {"control_url", status->control_url},
        {"port", status->port},
        {"tls_public_key_sha256", status->tls_public_key_sha256},
        {"pairing_code", pairing_code},
        {"receiver_id", receiver_id},
    };
    if (print_desktop_token) {
        const auto session = handle.desktop_session();
        if (session) ready["desktop_token"] = session->token;
    }
    std::cout << ready.dump() << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    handle.stop();
    return 0;
}

struct Command {
    std::string_view name;
    std::function<int(const Arguments&)> run;
};

const Command COMMANDS[] = {
    {"inspect", inspect},
    {"serve", serve},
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
