/*
 * Tests a folder by using it: after the cheap checks of the text and the directory, a small file
 * is created, written, closed and removed there, and the first step that fails decides the
 * message. Permission bits are not consulted, so a read-only mount or a full disk shows up too.
 */
#include "settings/folder_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/atomic_text_write.hpp"
#include "common/fault_injection.hpp"
#include "common/text.hpp"

namespace kestrova::settings {
namespace {

constexpr std::string_view WRITE_TEST_CONTENT = "kestrova";

}  // namespace

Status validate_backup_root_for_confirmation(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return fail("backup directory is required");

    // A NUL byte would cut the path short in every system call: no such folder exists.
    const std::filesystem::path folder{std::string(trimmed)};
    // With an error code, is_directory answers false instead of throwing when the path cannot be
    // examined.
    std::error_code ec;
    if (sys::has_nul(folder) || !std::filesystem::is_directory(folder, ec)) {
        return fail("The backup folder is unavailable. Connect the drive or choose an existing folder.");
    }

    // The process id and the counter keep simultaneous checks apart; O_EXCL refuses an existing
    // name, so no user file is overwritten.
    const uint64_t counter = SETTINGS_TEMP_FILE_COUNTER.fetch_add(1);
    const auto test_file = folder / fmt::format(".kestrova_write_test.{}.{}", ::getpid(), counter);
    auto file = sys::open(test_file, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file) return fail(fmt::format("backup directory is not writable: {}", file.error().text()));

    if (auto written = sys::write_all(file->get(), WRITE_TEST_CONTENT); !written) {
        // Closed before the unlink, as on the success path.
        file->reset();
        (void)sys::unlink(test_file);
        return fail(fmt::format("backup directory is not writable: {}", written.error().text()));
    }
    file->reset();
    if (auto removed = sys::unlink(test_file); !removed) {
        return fail(fmt::format("unable to clean up backup directory test file: {}", removed.error().text()));
    }
    return {};
}

}  // namespace kestrova::settings
