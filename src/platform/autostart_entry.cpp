/*
 * Manages the desktop entry that starts the application at login: where it lies, what it says,
 * whether it is in force, and its removal. The state lives in the file alone, so whether autostart
 * is on is found by parsing the entry again, including changes made to it by other programs.
 * Writing renders the text first and touches the disk only once that succeeds.
 */
#include "platform/autostart_entry.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/atomic_text_write.hpp"
#include "common/fault_injection.hpp"
#include "common/io_error.hpp"
#include "common/utf8.hpp"
#include "platform/xdg_paths.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

// An entry is a few hundred bytes; anything far larger is not ours to read whole.
constexpr size_t AUTOSTART_ENTRY_MAX_BYTES = 1024 * 1024;

// Newlines are not in the set because the caller has already split on them; the carriage return
// is, so a file with CRLF line ends parses the same.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

IoResult<std::string> read_small_file(const fs::path& path) {
    auto fd = sys::open(path, O_RDONLY);
    if (!fd) return io_fail(fd.error());
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::last_os_error());
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
        // Checked after each append, so a file of exactly the limit passes and memory use exceeds
        // it by one buffer at most.
        if (bytes.size() > AUTOSTART_ENTRY_MAX_BYTES) return io_fail(IoError::from_errno(EFBIG));
    }
}

}  // namespace

// None when the two values yield no configuration folder; the caller then has no place for an
// entry.
std::optional<fs::path> autostart_entry_path_from(const char* xdg_config_home, const char* home) {
    auto config = xdg_config_home_from(xdg_config_home, home);
    if (!config) return std::nullopt;
    return *config / "autostart" / AUTOSTART_ENTRY_FILE_NAME;
}

std::optional<fs::path> autostart_entry_path() {
    auto config = xdg_config_home();
    if (!config) return std::nullopt;
    return *config / "autostart" / AUTOSTART_ENTRY_FILE_NAME;
}

Result<std::string> autostart_entry_text(const fs::path& executable) {
    const std::string& path = executable.native();
    auto refuse = [](std::string_view why) {
        return fail(fmt::format("cannot write launcher for executable path: {}", why));
    };
    // A relative program name in Exec would be looked up through PATH at login and could start
    // something else.
    if (!executable.is_absolute()) return refuse("the path is not absolute");
    if (!is_valid_utf8(path)) return refuse("the path is not valid UTF-8");
    // Quoting first (the argument rule), then the string rule doubles every backslash again.
    std::string exec = "\"";
    for (const char c : path) {
        // A newline in the path would end the Exec line and let the rest be read as further keys.
        // The cast matters where char is signed: bytes of non-ASCII UTF-8 would be negative and be
        // refused as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse("the path holds a control character");
        switch (c) {
        case '"': exec += "\\\\\""; break;
        case '`': exec += "\\\\`"; break;
        case '$': exec += "\\\\$"; break;
        case '\\': exec += "\\\\\\\\"; break;
        case '%': exec += "%%"; break;
        default: exec += c;
        }
    }
    exec += '"';
    // The launch argument stands outside the quotes, so it reaches the program as an argument of
    // its own. It is not escaped here.
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name={}\n"
                       "Exec={} {}\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       AUTOSTART_APPLICATION_NAME, exec, BACKGROUND_LAUNCH_ARGUMENT);
}

// A missing file means off, not an error; other read failures are reported, so the caller can tell
// "off" from "unknown".
Result<bool> autostart_entry_enabled(const fs::path& entry) {
    auto text = read_small_file(entry);
    if (!text) {
        if (text.error().os_code == ENOENT) return false;
        return fail(fmt::format("unable to read autostart entry: {}", text.error().text()));
    }
    bool has_main_group = false;
    bool in_main_group = false;
    bool switched_off = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // A last line without a newline gives npos: `substr` then takes the whole remainder and
        // `rest` becomes empty, which ends the loop.
        const size_t end = rest.find('\n');
        std::string_view line = trim_ascii(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Set anew at each group header, so a Hidden key under another group, such as a
            // desktop action, has no effect.
            in_main_group = line == "[Desktop Entry]";
            has_main_group = has_main_group || in_main_group;
            continue;
        }
        if (!in_main_group) continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim_ascii(line.substr(0, equals));
        const std::string_view value = trim_ascii(line.substr(equals + 1));
        // Either key switches the entry off, and nothing switches it back on: Hidden=true followed
        // by Hidden=false still reads as off. Only the exact lowercase words count.
        if (key == "Hidden" && value == "true") switched_off = true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") switched_off = true;
    }
    // An empty file, or one without the main group, is not a usable entry and reads as off.
    return has_main_group && !switched_off;
}

// Replaces the whole text, so an entry that was switched off by Hidden=true reads as enabled again
// afterwards.
Status write_autostart_entry(const fs::path& entry, const fs::path& executable) {
    auto text = autostart_entry_text(executable);
    if (!text) return fail(std::move(text.error()));
    if (auto made = sys::create_directories(entry.parent_path(), 0777); !made) {
        return fail(fmt::format("unable to create autostart folder: {}", made.error().text()));
    }
    if (auto written = write_text_atomically(entry, *text); !written) {
        return fail(fmt::format("unable to write autostart entry: {}", written.error().text()));
    }
    return {};
}

Status remove_autostart_entry(const fs::path& entry) {
    auto removed = sys::unlink(entry);
    // An entry that is already gone is the wanted result, so removing twice succeeds.
    if (!removed && removed.error().os_code != ENOENT) {
        return fail(fmt::format("unable to remove autostart entry: {}", removed.error().text()));
    }
    return {};
}

}  // namespace kestrova::platform
