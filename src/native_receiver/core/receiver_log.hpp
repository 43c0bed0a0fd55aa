#pragma once
// The receiver's event log. Every event goes to standard error as "[Kestrova Receiver] {}"
// and, while the backup folder is present on the volume it was found on, to the backup space's
// `.kestrova/logs/receiver.log` as "[{UTC time}] {}". The desktop reads that file back for the
// recent-log view, the log export and the diagnostics, so the line form is fixed.
//
// A message can never start a line of its own: control characters in it are written escaped
// (see escape_log_message), so a value taken from a request cannot forge a log entry.
//
// Lines of one backup space go through one queue in the order they were appended, and whoever
// appends writes out everything queued so far (in one write to the file and one to standard
// error) before the append returns. A thread that handles a request may hold its lines back
// for as long as a DeferredReceiverLog of its own lives: they then stay queued, in their
// place, until it ends, so lines appended under the core mutex cost that mutex no file work.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/backup_volume.hpp"

namespace kestrova::native_receiver {

inline constexpr std::string_view RECEIVER_LOG_STDERR_PREFIX = "[Kestrova Receiver] ";
inline constexpr std::string_view receiver_log_file_name = "receiver.log";

// <backup root>/.kestrova/logs and the receiver log in it.
std::filesystem::path receiver_log_folder(const std::filesystem::path& backup_root);
std::filesystem::path receiver_log_path(const std::filesystem::path& backup_root);

// The message as a log line carries it: line feed, carriage return and tab as \n, \r and \t,
// every other control character (U+0000-U+001F, U+007F-U+009F) as \u00xx with lower-case hex,
// and bytes that are not valid UTF-8 as U+FFFD, so the log stays one readable UTF-8 line per
// event. Everything else, backslashes included, is kept as it is.
std::string escape_log_message(std::string_view message);

// Writes one event. `recorded_uuid` is the volume the backup root was found on, if one was
// recorded; when the root is missing or no longer on that volume only standard error gets the
// line and no folder is created. Otherwise the log folder is created as needed, the log is
// maintained (maintain_timestamped_log) and the line appended. Never fails: file errors are
// swallowed. `now` stamps the line and judges the upkeep.
void append_receiver_log(const std::filesystem::path& backup_root,
                         const std::optional<backup_volume::VolumeUuid>& recorded_uuid,
                         std::string_view message);
void append_receiver_log_at(const std::filesystem::path& backup_root,
                            const std::optional<backup_volume::VolumeUuid>& recorded_uuid,
                            std::string_view message, std::chrono::system_clock::time_point now);

// While one lives on a thread, that thread's appends are only queued (stamped when appended);
// the last one to end writes them out, with whatever other threads queued before. Nested
// scopes write at the outermost one's end.
class DeferredReceiverLog {
public:
    DeferredReceiverLog();
    ~DeferredReceiverLog();
    DeferredReceiverLog(const DeferredReceiverLog&) = delete;
    DeferredReceiverLog& operator=(const DeferredReceiverLog&) = delete;
};

// Writes out the lines this thread holds back now, its scope going on: for a route about to
// wait outside the core mutex (a file written or read), so no line waits in memory meanwhile.
void write_deferred_receiver_log();

}  // namespace kestrova::native_receiver
