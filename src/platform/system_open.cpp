/*
 * Hands paths and addresses to desktop programs through the SystemLauncher. Opening starts
 * xdg-open and reports only whether the start succeeded. Revealing first waits for a gdbus call
 * that carries the file as a file_uri address, and falls back to xdg-open on the parent folder.
 */
#include "platform/system_open.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace kestrova::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view OPEN_PROGRAM = "xdg-open";
// The file manager's answer is awaited this long before its folder is opened instead.
constexpr int SHOW_ITEMS_TIMEOUT_SECONDS = 5;
// Longer than the 5 seconds given to gdbus, so that gdbus's own timeout normally ends the wait
// first.
constexpr std::chrono::milliseconds SHOW_ITEMS_LIMIT{8000};

}  // namespace

std::string file_uri(const fs::path& absolute_path) {
    std::string uri = "file://";
    for (const char c : absolute_path.native()) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be formatted as
        // negative numbers.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~' || byte == '/';
        if (unreserved) uri.push_back(c);
        else uri += fmt::format("%{:02X}", byte);
    }
    return uri;
}

Status open_path_with_system(std::string_view path_or_address, SystemLauncher& launcher) {
    if (auto started = launcher.start({std::string(OPEN_PROGRAM), std::string(path_or_address)}); !started) {
        return fail(fmt::format("unable to open path: {}", started.error()));
    }
    return {};
}

Status reveal_in_file_manager(const fs::path& file, SystemLauncher& launcher) {
    const std::vector<std::string> show_items = {
        "gdbus",
        "call",
        "--session",
        "--dest",
        "org.freedesktop.FileManager1",
        "--object-path",
        "/org/freedesktop/FileManager1",
        "--method",
        "org.freedesktop.FileManager1.ShowItems",
        "--timeout",
        std::to_string(SHOW_ITEMS_TIMEOUT_SECONDS),
        // GVariant text: the URI is percent-encoded, so it holds no quote or backslash.
        fmt::format("['{}']", file_uri(file)),
        "''",
    };
    // An error from the launcher and a false answer are treated alike: both lead on to the folder.
    if (auto shown = launcher.run_quietly(show_items, SHOW_ITEMS_LIMIT); shown && *shown) return {};
    auto folder = file.parent_path();
    // A bare name such as "photo.jpg" has no parent part, so there is no folder to open.
    if (folder.empty()) return fail(std::string(PARENT_FOLDER_UNAVAILABLE));
    if (auto started = launcher.start({std::string(OPEN_PROGRAM), folder.string()}); !started) {
        return fail(fmt::format("unable to reveal file: {}", started.error()));
    }
    return {};
}

}  // namespace kestrova::platform
