#pragma once
// What the receiver core holds of the media import: the progress of the current or last pass,
// and the wake-up shared with the import thread. Only state lives here; the thread and the
// routes that drive it come with the library.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/poisonable.hpp"

namespace kestrova::native_receiver {

// Read and written under the core mutex only; never persisted, so a restart starts idle.
struct NativeMediaImportStatus {
    bool running = false;
    bool cancellation_requested = false;
    bool cancelled = false;  // the last finished pass ended early
    std::uint64_t scanned_files = 0;
    std::uint64_t hashed_files = 0;
    std::uint64_t imported_files = 0;
    std::uint64_t imported_bytes = 0;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> error;

    bool operator==(const NativeMediaImportStatus&) const = default;
};

constexpr auto json_record(std::type_identity<NativeMediaImportStatus>) {
    using T = NativeMediaImportStatus;
    using json::field;
    return json::record<T>("NativeMediaImportStatus",
                           field("running", &T::running),
                           field("cancellation_requested", &T::cancellation_requested),
                           field("cancelled", &T::cancelled),
                           field("scanned_files", &T::scanned_files),
                           field("hashed_files", &T::hashed_files),
                           field("imported_files", &T::imported_files),
                           field("imported_bytes", &T::imported_bytes),
                           field("started_at", &T::started_at),
                           field("completed_at", &T::completed_at),
                           field("error", &T::error));
}

// As a JSON object (keys in byte order, absent texts as null).
inline nlohmann::json json_value(const NativeMediaImportStatus& status) { return json::to_value(status); }

// Shared (std::shared_ptr) by the core and the import thread. A new signal has work pending,
// so the first pass starts as soon as the thread runs.
struct NativeMediaImportSignal {
    PoisonableMutex mutex;               // guards `pending`; waits go through its native lock
    std::condition_variable condition;  // the import thread waits here
    bool pending = true;
    std::atomic<bool> cancel{false};  // read without the mutex by a pass in progress
};

}  // namespace kestrova::native_receiver
