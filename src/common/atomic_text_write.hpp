#pragma once
// The desktop's replacement of a small text file (the settings, the window placement): a
// temporary file beside the target, synced, then renamed over it, so a reader sees the whole old
// text or the whole new one. Unlike the receiver's write_atomic the folder is not synced.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/io_error.hpp"

namespace kestrova {

// One process-wide counter numbering these temporary files and the folder write-test files, so
// two of them in one process never share a name. Each user takes the current value and
// increments it in one fetch_add.
extern std::atomic<uint64_t> SETTINGS_TEMP_FILE_COUNTER;

// The hidden temporary name ".{name}.{pid}.{nanoseconds}.{counter}.tmp" in the target's folder,
// {name} being the target's last component, or "kestrova-settings" when it has none or it is not
// valid UTF-8. Each call takes a new value of SETTINGS_TEMP_FILE_COUNTER.
std::filesystem::path atomic_text_temporary_path(const std::filesystem::path& target);

// Creates atomic_text_temporary_path(target) exclusively (0666 before the umask), writes the whole
// text and syncs it; the answer is that path, for the caller to rename. On failure it is removed.
IoResult<std::filesystem::path> write_synced_temporary(const std::filesystem::path& target, std::string_view text);

// Creates the temporary file exclusively (0666 before the umask), writes the whole text, syncs
// it and renames it over the target. On any failure the temporary file is removed and the
// target is untouched; the error is the failed step's.
IoResult<void> write_text_atomically(const std::filesystem::path& target, std::string_view text);

}  // namespace kestrova
