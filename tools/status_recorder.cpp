// kestrova-status-recorder BACKUP_DIR [--host HOST] [--space-id ID] [--space-name NAME]
//
// A development harness for the front end's fixtures: it runs the receiver of one backup folder
// as the desktop does (like `kestrova-receiver serve`) and answers, one JSON line per request
// line on standard input, what the window would be given at that moment:
//   status  the space's local status, read from the folder with the running receiver's status
//           merged in (the same code as the desktop's status poll)
//   logs    the space's recent receiver log lines as the logs view receives them: the logs of the
//           folder merged in time order, the desktop's own loopback requests left out, redacted
// End of input stops the receiver. The first line written is the start record: receiver and
// control URL, port, fingerprint, pairing code and the desktop session's token.

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/time.hpp"
#include "desktop/status/backup_space_local_status.hpp"
#include "diagnostics/log_line_redaction.hpp"
#include "diagnostics/recent_log_lines.hpp"
#include "native_receiver/library/media_import_loop.hpp"
#include "native_receiver/routes/receiver_routes.hpp"
#include "native_receiver/server/receiver_handle.hpp"

namespace fs = std::filesystem;
using namespace kestrova;
using namespace kestrova::native_receiver;
using namespace kestrova::desktop;
using namespace kestrova::diagnostics;
using namespace kestrova::settings;

namespace {

constexpr std::size_t RECENT_LOG_LINES = 240;

int usage(std::string_view message) {
    std::cerr << message << "\nusage: kestrova-status-recorder BACKUP_DIR [--host HOST] [--space-id ID] [--space-name NAME]\n";
    return 2;
}

nlohmann::json recent_logs(const BackupSpace& space) {
    auto lines = recent_log_lines_paths(backup_space_receiver_log_paths(space.path), RECENT_LOG_LINES);
    lines = redact_log_lines(filter_user_facing_log_lines(std::move(lines)));
    return {{"space_id", space.id},
            {"generated_at", kestrova::iso8601_now()},
            {"minutes", 10},
            {"line_count", lines.size()},
            {"lines", lines}};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage("a backup folder is required");
    BackupSpace space{.id = "space-recorded", .name = "Family iPhone"};
    std::string host = "127.0.0.1";
    std::error_code ec;
    space.path = fs::absolute(fs::path(args.front()), ec).string();
    if (ec) return usage("cannot resolve the backup folder: " + ec.message());
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage(fmt::format("{} needs a value", args[i]));
        if (args[i] == "--host") host = args[i + 1];
        else if (args[i] == "--space-id") space.id = args[i + 1];
        else if (args[i] == "--space-name") space.name = args[i + 1];
        else return usage(fmt::format("unknown option {}", args[i]));
    }
    std::signal(SIGPIPE, SIG_IGN);

    NativeReceiverHandle handle(NativeReceiverServices{.connection_services = receiver_connection_services,
                                                       .media_import_loop = library::media_import_loop});
    const auto started = handle.ensure(fmt::format("https://{}:0", host), 0, space.path, "Kestrova Desktop",
                                       space.name, space.id, "yyyy-mm", std::nullopt);
    if (!started) {
        std::cerr << started.error() << "\n";
        return 1;
    }
    nlohmann::json ready = {{"receiver_url", started->receiver_url},
                            {"control_url", started->control_url},
                            {"port", started->port},
                            {"tls_public_key_sha256", started->tls_public_key_sha256}};
    if (auto held = handle.runtime()->core->lock()) ready["pairing_code"] = (*held)->pairing_code;
    if (const auto session = handle.desktop_session()) ready["desktop_token"] = session->token;
    std::cout << ready.dump() << std::endl;

    std::string request;
    while (std::getline(std::cin, request)) {
        if (request == "status") {
            const auto status = backup_space_local_status(space, handle.status());
            std::cout << (status ? json::write(*status) : nlohmann::json{{"error", status.error()}}.dump()) << std::endl;
        } else if (request == "logs") {
            std::cout << recent_logs(space).dump() << std::endl;
        } else {
            std::cout << nlohmann::json{{"error", "unknown request " + request}}.dump() << std::endl;
        }
    }
    handle.stop();
    return 0;
}
