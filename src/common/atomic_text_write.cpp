#include "common/atomic_text_write.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/utf8.hpp"

namespace kestrova {

std::atomic<uint64_t> SETTINGS_TEMP_FILE_COUNTER{0};

namespace {

constexpr std::string_view FALLBACK_NAME = "kestrova-settings";

// Whole nanoseconds since the epoch; 0 for a clock before it. 64 bits last until 2554.
uint64_t unix_nanoseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
}

// The last component as a name: none for "", "/", "a/" or a trailing "." or "..".
std::string last_component(const std::filesystem::path& target) {
    std::string name = target.filename().native();
    if (name == "." || name == "..") return {};
    return name;
}

}  // namespace

std::filesystem::path atomic_text_temporary_path(const std::filesystem::path& target) {
    std::string name = last_component(target);
    if (name.empty() || !is_valid_utf8(name)) name = FALLBACK_NAME;
    const uint64_t nanos = unix_nanoseconds();
    const uint64_t counter = SETTINGS_TEMP_FILE_COUNTER.fetch_add(1);
    return target.parent_path() / fmt::format(".{}.{}.{}.{}.tmp", name, ::getpid(), nanos, counter);
}

IoResult<std::filesystem::path> write_synced_temporary(const std::filesystem::path& target, std::string_view text) {
    const auto temporary = atomic_text_temporary_path(target);
    auto file = sys::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
    // Nothing of ours to remove: an exclusive create that failed made no file, and a file that
    // is in the way belongs to someone else.
    if (!file) return io_fail(std::move(file.error()));

    const auto abandon = [&](IoError error) {
        file->reset();
        (void)sys::unlink(temporary);
        return io_fail(std::move(error));
    };
    if (auto written = sys::write_all(file->get(), text); !written) return abandon(std::move(written.error()));
    if (auto synced = sys::fsync(file->get()); !synced) return abandon(std::move(synced.error()));
    // The data is on stable storage already: a late close error changes nothing.
    (void)file->close();
    return temporary;
}

IoResult<void> write_text_atomically(const std::filesystem::path& target, std::string_view text) {
    auto temporary = write_synced_temporary(target, text);
    if (!temporary) return io_fail(std::move(temporary.error()));
    if (auto renamed = sys::rename(*temporary, target); !renamed) {
        (void)sys::unlink(*temporary);
        return io_fail(std::move(renamed.error()));
    }
    return {};
}

}  // namespace kestrova
