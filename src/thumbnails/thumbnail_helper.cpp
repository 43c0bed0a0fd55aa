/*
 * Launches the helper for one thumbnail, captures what it prints, and turns the way it ended into
 * a result. The writer and the fallback share run_helper and differ in the mode word and in how
 * much they report: the writer gives one of three states, the fallback a full reason. The time and
 * address-space limits come from the ThumbnailHelper passed in, and no state is kept between
 * calls.
 */
#include "thumbnails/thumbnail_helper.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/process_launcher.hpp"

namespace kestrova::thumbnails {
namespace {

namespace fs = std::filesystem;
using platform::ProgramOutput;

// A reason line is short; anything longer is cut.
constexpr std::size_t MAX_REASON_BYTES = 4096;
// Must stay the exact start of helper_time_out_reason's text: unfinished() cuts this many
// characters off it.
constexpr std::string_view UNABLE_TO_DECODE = "unable to decode image resource: ";

Result<ProgramOutput> run_helper(const ThumbnailHelper& helper, std::string_view mode, const fs::path& source,
                                 const fs::path& destination, std::uint32_t max_pixel_size) {
    // Only the helper beside the application runs, never one found on PATH.
    if (!helper.program.is_absolute()) return fail(std::string("the thumbnail helper's location is unknown"));
    const std::vector<std::string> argv = {helper.program.string(),       std::string(mode),
                                           std::to_string(max_pixel_size), std::to_string(helper.address_space_bytes),
                                           source.string(),               destination.string()};
    return platform::run_program_captured(argv, helper.time_limit, MAX_REASON_BYTES);
}

// Gives the cause without the leading words, which run_thumbnail_fallback adds. The time-out is
// tested first, since a helper killed at its limit would otherwise read as stopped on a signal.
std::string unfinished(const ProgramOutput& run, const ThumbnailHelper& helper) {
    if (run.timed_out) return helper_time_out_reason(helper).substr(UNABLE_TO_DECODE.size());
    if (!run.exited) return fmt::format("the thumbnail helper stopped on signal {}", run.signal);
    return fmt::format("the thumbnail helper failed with status {}", run.exit_status);
}

}  // namespace

ThumbnailHelper default_thumbnail_helper() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    ThumbnailHelper helper;
    // When the link cannot be read this is the bare program name, a relative path, which
    // run_helper refuses.
    helper.program = (ec ? fs::path() : executable.parent_path()) / THUMBNAIL_HELPER_PROGRAM;
    return helper;
}

WriterRun run_thumbnail_writer(const ThumbnailHelper& helper, const fs::path& source, const fs::path& destination,
                               std::uint32_t max_pixel_size, bool video) {
    auto run = run_helper(helper, video ? HELPER_MODE_VIDEO : HELPER_MODE_PHOTO, source, destination, max_pixel_size);
    if (run && run->succeeded()) return WriterRun::written;
    return run && run->timed_out ? WriterRun::timed_out : WriterRun::failed;
}

std::string helper_time_out_reason(const ThumbnailHelper& helper) {
    return fmt::format("unable to decode image resource: the thumbnail helper did not finish within {} ms",
                       helper.time_limit.count());
}

Status run_thumbnail_fallback(const ThumbnailHelper& helper, const fs::path& source, const fs::path& destination,
                              std::uint32_t max_pixel_size) {
    auto run = run_helper(helper, HELPER_MODE_FALLBACK, source, destination, max_pixel_size);
    if (!run) return fail(fmt::format("{}{}", HELPER_NOT_STARTED, run.error()));
    if (run->succeeded()) return {};
    // Other endings fall through to the general reason, as does an empty line: exit status 3 gives
    // "unable to decode image resource: the thumbnail helper failed with status 3".
    if (run->exited && run->exit_status == HELPER_EXIT_FAILED) {
        // The reason the helper printed: its first line.
        std::string_view reason = run->standard_output;
        // Without a newline find gives npos and the whole output is kept.
        reason = reason.substr(0, reason.find('\n'));
        reason = trim(reason);
        if (!reason.empty()) return fail(std::string(reason));
    }
    return fail(fmt::format("unable to decode image resource: {}", unfinished(*run, helper)));
}

}  // namespace kestrova::thumbnails
