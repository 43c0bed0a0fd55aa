/*
 * Walks log folders either to total their sizes or to empty their files. Both jobs share one
 * walker, which looks up each entry without following links and hands it to a callback; the
 * callback recurses into folders, acts on regular files and passes over other kinds. A failure
 * travels back as a Status through each level of recursion, so the first one stops the whole walk.
 * Before a file is emptied, the lock of the log that owns it is taken, and for side files that log
 * is worked out from the name.
 */
#include "diagnostics/log_storage.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>

#include <fmt/format.h>

#include "common/prune_support.hpp"
#include "common/saturating.hpp"
#include "native_receiver/core/timestamped_log.hpp"

namespace kestrova::diagnostics {
namespace {

namespace fs = std::filesystem;
using prune_support::stat_path;

constexpr std::string_view MARKER_SUFFIX = ".log.last-maintenance";
constexpr std::string_view TEMPORARY_SUFFIX = ".log.maintenance.tmp";

std::string os_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// The entries of one folder, each with its metadata (links not followed), handed to `visit`
// until it fails. Texts name the walk: {inspect folder, inspect entry, inspect metadata}.
struct WalkTexts {
    std::string_view folder;
    std::string_view entry;
    std::string_view metadata;
};

template <class Visit>
Status walk_folder(const fs::path& folder, const WalkTexts& texts, Visit&& visit) {
    if (!stat_path(folder, true)) return {};
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return fail(fmt::format("{}: {}", texts.folder, os_text(ec)));
    // A failed increment sets `ec` and makes the iterator equal to the end one, so the loop stops
    // as if finished; only the check of `ec` after it tells the two apart.
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path path = entries->path();
        const auto st = stat_path(path, false);
        if (!st) {
            // errno still belongs to the lookup above, so no call that could change it may come
            // between.
            if (errno == ENOENT) continue;  // gone since the listing
            return fail(fmt::format("{}: {}", texts.metadata, os_error_text(errno)));
        }
        if (auto visited = visit(path, *st); !visited) return visited;
    }
    if (ec) return fail(fmt::format("{}: {}", texts.entry, os_text(ec)));
    return {};
}

constexpr WalkTexts SUMMARY_TEXTS{"unable to inspect Kestrova diagnostics", "unable to inspect Kestrova diagnostic entry",
                                  "unable to inspect Kestrova diagnostic metadata"};
constexpr WalkTexts CLEAR_TEXTS{"unable to inspect Kestrova logs", "unable to inspect Kestrova log entry",
                                "unable to inspect Kestrova log metadata"};

Status truncate_log_file(const fs::path& path) {
    // Taken before the open, because opening with O_TRUNC is itself what empties the file.
    auto lock = lock_timestamped_log(owning_log_path(path));
    // Never through a link put in the file's place since it was looked at.
    auto fd = sys::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        if (fd.error().os_code == ENOENT) return {};
        return fail(fmt::format("unable to clear Kestrova log: {}", fd.error().text()));
    }
    (void)fd->close();
    return {};
}

}  // namespace

fs::path owning_log_path(const fs::path& file) {
    const std::string name = file.filename().native();
    for (const std::string_view suffix : {MARKER_SUFFIX, TEMPORARY_SUFFIX}) {
        // Only a name longer than the suffix matches, so a log name is left over:
        // "receiver.log.last-maintenance" loses 21 of its 29 characters, and "receiver" gets
        // ".log" back.
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            return file.parent_path() / (name.substr(0, name.size() - suffix.size()) + ".log");
        }
    }
    return file;
}

Status summarize_directory(const fs::path& folder, std::uint64_t& bytes, std::uint64_t& file_count) {
    return walk_folder(folder, SUMMARY_TEXTS, [&](const fs::path& path, const struct stat& st) -> Status {
        // The recursion adds to the caller's own totals, so after a failure they hold what was
        // counted up to then.
        if (S_ISDIR(st.st_mode)) return summarize_directory(path, bytes, file_count);
        if (S_ISREG(st.st_mode)) {
            bytes = saturating_add(bytes, static_cast<std::uint64_t>(st.st_size));
            file_count = saturating_add(file_count, 1);
        }
        return {};
    });
}

Status clear_log_directory(const fs::path& folder) {
    return walk_folder(folder, CLEAR_TEXTS, [](const fs::path& path, const struct stat& st) -> Status {
        // Files emptied before a later failure stay empty; nothing is rolled back.
        if (S_ISDIR(st.st_mode)) return clear_log_directory(path);
        if (S_ISREG(st.st_mode)) return truncate_log_file(path);
        return {};
    });
}

}  // namespace kestrova::diagnostics
