#include "native_receiver/core/receiver_log.hpp"

#include <cerrno>
#include <cstdint>

#include <unistd.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/receiver_time.hpp"
#include "common/utf8.hpp"
#include "native_receiver/core/timestamped_log.hpp"

namespace kestrova::native_receiver {
namespace {

bool needs_escape(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        if (byte < 0x20 || byte == 0x7F || byte >= 0x80) return true;
    }
    return false;
}

// Ignores failures: a closed or full standard error must not stop the receiver.
void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::filesystem::path receiver_log_folder(const std::filesystem::path& backup_root) {
    return backup_root / ".kestrova" / "logs";
}

std::filesystem::path receiver_log_path(const std::filesystem::path& backup_root) {
    return receiver_log_folder(backup_root) / receiver_log_file_name;
}

std::string escape_log_message(std::string_view message) {
    if (!needs_escape(message)) return std::string(message);
    const std::string valid = is_valid_utf8(message) ? std::string(message) : lossy_utf8(message);
    std::string out;
    out.reserve(valid.size() + 16);
    for (size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<uint8_t>(valid[i]);
        switch (byte) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{:04x}", byte);
        } else if (byte == 0xC2 && i + 1 < valid.size() &&
                   static_cast<uint8_t>(valid[i + 1]) <= 0x9F) {
            // U+0080-U+009F (C1 controls): 0xC2 then 0x80-0x9F in valid UTF-8.
            out += fmt::format("\\u{:04x}", static_cast<uint8_t>(valid[i + 1]));
            ++i;
        } else {
            out.push_back(valid[i]);
        }
    }
    return out;
}

void append_receiver_log(const std::filesystem::path& backup_root,
                         const std::optional<backup_volume::VolumeUuid>& recorded_uuid,
                         std::string_view message) {
    append_receiver_log_at(backup_root, recorded_uuid, message, std::chrono::system_clock::now());
}

void append_receiver_log_at(const std::filesystem::path& backup_root,
                            const std::optional<backup_volume::VolumeUuid>& recorded_uuid,
                            std::string_view message, std::chrono::system_clock::time_point now) {
    std::string escaped;
    try {
        escaped = escape_log_message(message);
        // Only while the folder is where the receiver found it: never write onto another
        // drive mounted at the same place, nor recreate a folder that has gone.
        if (backup_volume::is_backup_folder_available(backup_root, recorded_uuid)) {
            const auto folder = receiver_log_folder(backup_root);
            if (sys::create_private_directory(folder.parent_path()) && sys::create_directories(folder, 0777)) {
                (void)append_timestamped_log_line_at(
                    folder / receiver_log_file_name,
                    fmt::format("[{}] {}\n", iso8601_at(now), escaped), now);
            }
        }
    } catch (...) {
        // The log never stops its caller.
    }
    try {
        write_stderr(fmt::format("{}{}\n", RECEIVER_LOG_STDERR_PREFIX, escaped));
    } catch (...) {
    }
}

}  // namespace kestrova::native_receiver
