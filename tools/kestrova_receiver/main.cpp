// kestrova-receiver: a development harness that runs the receiver of one backup folder without
// the desktop, so tests and developers can check it from outside.
//
//     kestrova-receiver inspect BACKUP_DIR [--archive-rule RULE]
//     kestrova-receiver serve BACKUP_DIR [--port P] [--control-port C] [--host H] [--archive-rule RULE]
//
// `inspect` loads the folder exactly as a receiver start does (migration, crash recovery,
// pruning and the save after a repair) and prints one JSON object: the receiver id, the
// resource ids by status, the status ledger's totals and the device count. A load failure
// prints its text on standard error and exits 1; a usage error exits 2.
//
// `serve` runs the receiver's two listeners on the folder until SIGTERM or SIGINT: the public
// HTTPS listener on every interface (port P, default 8765 with 8766 to 8795 as fallbacks; 0 lets
// the system pick) and the plain control listener on 127.0.0.1 (port C, default one the system
// picks). The base URL is https://H:P (H default 127.0.0.1), whose host the certificate names;
// the TLS key lives in $XDG_DATA_HOME/Kestrova/tls. Once both listen it prints one JSON line,
// {"control_port":C,"fingerprint":"…","port":P}; on the signal it stops both loops, joining
// every connection, and exits 0. A start failure prints its text on standard error and exits 1.
// It takes no folder lock and opens no desktop session: a development harness, not the app.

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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/url.hpp"
#include "lan_discovery/bonjour_hostname.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/listeners.hpp"
#include "native_receiver/server/tls_identity.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrova::native_receiver;

constexpr int EXIT_LOAD_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "usage: kestrova-receiver inspect BACKUP_DIR [--archive-rule RULE]\n"
    "       kestrova-receiver serve BACKUP_DIR [--port P] [--control-port C] [--host H] [--archive-rule RULE]\n";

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

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// One connection to the port on 127.0.0.1, closed at once: wakes an accept loop so that it
// sees the stop flag without waiting for its next idle pause.
void wake_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
}

int start_failed(std::string_view message) {
    std::cerr << message << "\n";
    return EXIT_LOAD_FAILED;
}

int serve(const Arguments& arguments) {
    if (arguments.positional.size() != 1) return usage_error("serve takes one backup folder");
    std::optional<std::uint16_t> port;
    std::uint16_t control_port = 0;
    std::string host = "127.0.0.1";
    std::string_view archive_rule = "yyyy-mm";
    for (const auto& [name, value] : arguments.options) {
        if (name == "--port" || name == "--control-port") {
            const auto parsed = parse_port(value);
            if (!parsed) return usage_error("invalid port " + std::string(value));
            if (name == "--port") {
                port = *parsed;
            } else {
                control_port = *parsed;
            }
        } else if (name == "--host") {
            host = value;
        } else if (name == "--archive-rule") {
            archive_rule = value;
        } else {
            return usage_error("unknown option " + std::string(name));
        }
    }
    std::error_code ec;
    const fs::path backup_root = fs::absolute(fs::path(arguments.positional.front()), ec);
    if (ec) return usage_error("cannot resolve the backup folder: " + ec.message());

    // The signals that end the run are taken by sigwait below; the threads started from here
    // on inherit the mask, so none of them takes the signal first.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::uint16_t preferred_port = port.value_or(8765);
    const std::optional<PortRange> fallback_ports =
        port ? std::nullopt : std::optional<PortRange>(PortRange{8765, 8795});
    const std::string bracketed_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;

    auto loaded = NativeReceiverCore::load_with_archive_rule(
        fmt::format("https://{}:{}", bracketed_host, preferred_port), backup_root,
        backup_root / metadata_folder_name / "tmp", DEFAULT_RECEIVER_NAME, DEFAULT_BACKUP_SPACE_NAME, std::nullopt,
        archive_rule);
    if (!loaded) return start_failed(loaded.error());

    auto listener = bind_public_listener(preferred_port, fallback_ports);
    if (!listener) return start_failed(listener.error());
    const auto bound_port = local_port(listener->get());
    if (!bound_port) return start_failed("unable to inspect native receiver listener: " + bound_port.error());
    if (auto configured = configure_public_listener(listener->get()); !configured) {
        return start_failed(configured.error());
    }
    auto control = bind_control_listener(control_port);
    if (!control) return start_failed(control.error());
    const auto bound_control_port = local_port(control->get());
    if (!bound_control_port) {
        return start_failed("unable to inspect internal receiver listener: " + bound_control_port.error());
    }

    const std::string base_url = fmt::format("https://{}:{}", bracketed_host, *bound_port);
    loaded->base_url = base_url;
    const std::string receiver_id = loaded->receiver_id;
    const SharedCore core = share_core(std::move(*loaded));

    const auto url = kestrova::parse_url(base_url);
    if (!url) return start_failed("invalid receiver HTTPS endpoint");
    const auto tls_host = receiver_tls_host(*url, *bound_port);
    if (!tls_host) return start_failed(tls_host.error());
    auto identity = load_or_create_tls_identity(tls_identity_root(), receiver_id, *tls_host,
                                                [] { return kestrova::lan_discovery::bonjour_hostname(); });
    if (!identity) return start_failed(identity.error());
    if (auto held = core->lock()) (*held)->tls_public_key_sha256 = identity->fingerprint;

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto tls_config = std::make_shared<TlsConfigurationLock>(identity->server_config);
    std::thread tls_thread(tls_accept_loop, std::move(*listener), receiver_connection_services(core), stop, tls_config,
                           AcceptLoopOptions{});
    std::thread control_thread(http_accept_loop, std::move(*control), receiver_connection_services(core), stop,
                               AcceptLoopOptions{});
    if (auto held = core->lock()) {
        (*held)->append_log(fmt::format("receiver started protocol=2 tls_port={} backup_root={} backup_space={}",
                                        *bound_port, backup_root.string(), (*held)->backup_space_name));
    }

    const nlohmann::json ready = {
        {"port", *bound_port}, {"control_port", *bound_control_port}, {"fingerprint", identity->fingerprint}};
    std::cout << ready.dump() << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);

    stop->store(true);
    wake_listener(*bound_port);
    wake_listener(*bound_control_port);
    tls_thread.join();
    control_thread.join();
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
