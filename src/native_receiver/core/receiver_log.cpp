#include "native_receiver/core/receiver_log.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

// The queue of one backup space's lines (per backup root and recorded volume).
class ReceiverLogWriter {
public:
    ReceiverLogWriter(std::filesystem::path backup_root, std::optional<backup_volume::VolumeUuid> recorded_uuid)
        : backup_root_(std::move(backup_root)), recorded_uuid_(recorded_uuid) {}

    void enqueue(std::string message, std::chrono::system_clock::time_point now) {
        const std::lock_guard lock(mutex_);
        queue_.push_back({std::move(message), now});
        ++enqueued_;
    }

    // Returns once every line queued before the call is out. One thread writes at a time; the
    // others wait for it, or take over what it left.
    void flush() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = enqueued_;
        while (written_ < target) {
            if (flushing_) {
                idle_.wait(lock);
                continue;
            }
            flushing_ = true;
            std::vector<Line> batch = std::exchange(queue_, {});
            const std::uint64_t end = enqueued_;
            lock.unlock();
            write(batch);
            lock.lock();
            written_ = end;
            flushing_ = false;
            idle_.notify_all();
        }
    }

private:
    struct Line {
        std::string message;  // escaped
        std::chrono::system_clock::time_point now;
    };

    // Only the flushing thread calls it.
    void write(const std::vector<Line>& batch) {
        if (batch.empty()) return;
        try {
            // Only while the folder is where the receiver found it: never write onto another
            // drive mounted at the same place, nor recreate a folder that has gone.
            if (backup_volume::is_backup_folder_available(backup_root_, recorded_uuid_)) {
                const auto folder = receiver_log_folder(backup_root_);
                if (sys::create_private_directory(folder.parent_path()) && sys::create_directories(folder, 0777)) {
                    std::string lines;
                    for (const Line& line : batch) lines += fmt::format("[{}] {}\n", iso8601_at(line.now), line.message);
                    const auto log = folder / receiver_log_file_name;
                    if (file_lock_ == nullptr) file_lock_ = lock_timestamped_log(log).mutex();
                    const std::lock_guard file(*file_lock_);
                    (void)append_timestamped_log_line_locked(log, lines, batch.back().now);
                }
            }
        } catch (...) {
            // The log never stops its caller.
        }
        try {
            std::string lines;
            for (const Line& line : batch) lines += fmt::format("{}{}\n", RECEIVER_LOG_STDERR_PREFIX, line.message);
            write_stderr(lines);
        } catch (...) {
        }
    }

    const std::filesystem::path backup_root_;
    const std::optional<backup_volume::VolumeUuid> recorded_uuid_;
    // The log file's process-wide lock, looked up once: every writer of the file takes it.
    std::mutex* file_lock_ = nullptr;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Line> queue_;
    std::uint64_t enqueued_ = 0;
    std::uint64_t written_ = 0;
    bool flushing_ = false;
};

ReceiverLogWriter& receiver_log_writer(const std::filesystem::path& backup_root,
                                       const std::optional<backup_volume::VolumeUuid>& recorded_uuid) {
    using Key = std::pair<std::string, std::optional<backup_volume::VolumeUuid>>;
    static std::mutex registry_mutex;
    // Never destroyed: a detached thread may still log while the process exits.
    static auto* registry = new std::map<Key, std::unique_ptr<ReceiverLogWriter>>();
    const std::lock_guard lock(registry_mutex);
    auto& slot = (*registry)[Key{backup_root.native(), recorded_uuid}];
    if (!slot) slot = std::make_unique<ReceiverLogWriter>(backup_root, recorded_uuid);
    return *slot;
}

// The writers this thread's deferred lines wait in.
thread_local int deferral_depth = 0;
thread_local std::vector<ReceiverLogWriter*> deferred_writers;

}  // namespace

DeferredReceiverLog::DeferredReceiverLog() { ++deferral_depth; }

DeferredReceiverLog::~DeferredReceiverLog() {
    if (--deferral_depth == 0) write_deferred_receiver_log();
}

void write_deferred_receiver_log() {
    for (ReceiverLogWriter* writer : std::exchange(deferred_writers, {})) writer->flush();
}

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
    try {
        ReceiverLogWriter& writer = receiver_log_writer(backup_root, recorded_uuid);
        writer.enqueue(escape_log_message(message), now);
        if (deferral_depth == 0) {
            writer.flush();
        } else if (std::find(deferred_writers.begin(), deferred_writers.end(), &writer) == deferred_writers.end()) {
            deferred_writers.push_back(&writer);
        }
    } catch (...) {
        // The log never stops its caller.
    }
}

}  // namespace kestrova::native_receiver
