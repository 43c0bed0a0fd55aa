/*
 * Trims a folder of transient files in a single call. The listing pass deletes expired files at
 * once and collects the survivors as candidates; these are then sorted by age and deleted from the
 * oldest until both the count and the byte limit hold. The diagnostics functions supply the name
 * filter and limits for that general routine.
 */
#include "desktop/upkeep/bounded_files_prune.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/prune_support.hpp"
#include "common/saturating.hpp"
#include "common/utf8.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using namespace prune_support;

struct Candidate {
    fs::path path;
    Clock::time_point modified;
    uint64_t length = 0;
    bool is_protected = false;
};

// The keep path's last component: "a/b.json" and "a/b.json/" give "b.json"; "", "/", "." and a
// path ending in ".." give none.
std::optional<std::string> protected_name(const fs::path& keep) {
    std::optional<std::string> last;
    for (const auto& component : keep.relative_path()) {
        if (component.empty() || component == ".") continue;
        last = component.native();
    }
    if (last == "..") return std::nullopt;
    return last;
}

}  // namespace

// The part between prefix and suffix may be empty, and a name such as
// "kestrova-diagnostics-1.json.tmp" is not matched.
bool is_kestrova_diagnostics_export(std::string_view file_name) {
    return file_name.starts_with("kestrova-diagnostics-") && file_name.ends_with(".json");
}

Status prune_bounded_files_at(const fs::path& folder, const fs::path& keep,
                              const std::function<bool(std::string_view)>& accepts,
                              const BoundedFilesLimits& limits, Clock::time_point now) {
    if (!stat_path(folder, true)) return {};
    // Protection goes by name alone: the folder part of `keep` is not compared with `folder`.
    const auto keep_name = protected_name(keep);
    const auto max_age = std::chrono::seconds(limits.max_age_secs);

    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return fail(fmt::format("unable to inspect transient storage: {}", os_error_text(ec.value())));

    std::vector<Candidate> candidates;
    // A failed increment turns the iterator into the end iterator, so the loop stops and the check
    // of ec after it reports the error.
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path path = entries->path();
        const std::string name = path.filename().native();
        // The order matters: `accepts` is only handed names that are valid UTF-8.
        if (!is_valid_utf8(name) || !accepts(name)) continue;
        const auto st = stat_path(path, false);
        if (!st) {
            if (errno == ENOENT) continue;  // removed since the listing
            return fail(fmt::format("unable to inspect transient metadata: {}", os_error_text(errno)));
        }
        if (!S_ISREG(st->st_mode)) continue;

        Candidate candidate{path, time_of(st->st_mtim), static_cast<uint64_t>(st->st_size), name == keep_name};
        const auto age = age_at(now, candidate.modified);
        // A file exactly at the maximum age stays. One without an age, or the protected one, also
        // stays but still becomes a candidate.
        if (!age || *age <= max_age || candidate.is_protected) {
            candidates.push_back(std::move(candidate));
            continue;
        }
        if (auto removed = remove_file(path); !removed) {
            return fail(fmt::format("unable to prune expired transient file: {}", removed.error().text()));
        }
    }
    if (ec) return fail(fmt::format("unable to inspect transient entry: {}", os_error_text(ec.value())));

    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
    uint64_t count = candidates.size();
    uint64_t total = 0;
    // Protected files count towards both limits, so they can push others out.
    for (const auto& candidate : candidates) total = saturating_add(total, candidate.length);

    // With 18 small files and a limit of 16, the two oldest go; if the oldest is protected, the
    // second and third go instead. When the protected file alone exceeds max_bytes, the others are
    // all removed and the pass still succeeds.
    for (const auto& candidate : candidates) {
        if (count <= limits.max_files && total <= limits.max_bytes) break;
        if (candidate.is_protected) continue;
        if (auto removed = remove_file(candidate.path); !removed) {
            return fail(fmt::format("unable to enforce transient storage limit: {}", removed.error().text()));
        }
        --count;
        // The saturated total can be less than the true sum, so the subtraction is capped to keep
        // it from wrapping round.
        total -= std::min(total, candidate.length);
    }
    return {};
}

Status prune_diagnostics_exports(const fs::path& folder, const fs::path& keep) {
    return prune_diagnostics_exports_at(folder, keep, Clock::now());
}

Status prune_diagnostics_exports_at(const fs::path& folder, const fs::path& keep, Clock::time_point now) {
    // The limits are positional and share one type, so a swapped order would still compile: age,
    // files, bytes.
    return prune_bounded_files_at(folder, keep, is_kestrova_diagnostics_export,
                                  {DIAGNOSTICS_EXPORT_MAX_AGE_SECS, DIAGNOSTICS_EXPORT_MAX_FILES,
                                   DIAGNOSTICS_EXPORT_MAX_BYTES},
                                  now);
}

}  // namespace kestrova::desktop
