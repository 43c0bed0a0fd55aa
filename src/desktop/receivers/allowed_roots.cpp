/*
 * Decides whether a path belongs to the backup library, and under which root. A path is resolved
 * first, then configured spaces may veto it, and only then is it compared with the default root
 * and the roots remembered in the session. Remembered roots enter that list through one helper,
 * either directly from a folder or from a receiver's summary that passes stricter tests. The list
 * is shared session state, read and extended under the session lock.
 */
#include "desktop/receivers/allowed_roots.hpp"

#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "common/fault_injection.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {

using settings::default_backup_root;
using settings::DesktopSettings;
using settings::read_desktop_settings;
using settings::require_available_backup_space;

namespace fs = std::filesystem;

std::optional<fs::path> canonical_existing_path(const fs::path& path) {
    if (path.empty() || sys::has_nul(path)) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

namespace {

std::optional<fs::path> canonical_path(const fs::path& path) { return canonical_existing_path(path); }

void remember_canonical_root(ReceiverSession& state, const fs::path& canonical) {
    auto held = state.lock();
    if (!held) return;
    auto& roots = (**held).allowed_roots;
    // The search and the append happen under one lock, so two callers adding the same folder
    // cannot both append it.
    for (const auto& root : roots) {
        if (root == canonical) return;
    }
    roots.push_back(canonical);
}

}  // namespace

// Walks both paths in step until the root runs out. "/a/b/c" is within "/a/b" because "/", "a" and
// "b" all match, while "/a" is not, as it ends before the root does. An empty root has no
// components and so matches every path.
bool path_is_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A trailing separator of the root ("/a/b/") ends in an empty element.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

void remember_allowed_backup_root(ReceiverSession& state, const fs::path& folder) {
    auto canonical = canonical_path(folder);
    if (!canonical) return;
    remember_canonical_root(state, *canonical);
}

std::optional<fs::path> matching_kestrova_backup_root(const fs::path& path, ReceiverSession& state) {
    auto canonical = canonical_path(path);
    if (!canonical) return std::nullopt;

    // A configured space never admits a path itself; it only vetoes one whose folder is no
    // longer a directory on its recorded volume, even when that folder is also remembered.
    const DesktopSettings settings = read_desktop_settings();
    for (const auto& space : settings.backup_spaces) {
        auto space_root = canonical_path(space.path);
        if (!space_root || !path_is_within(*canonical, *space_root)) continue;
        // One unavailable space settles the matter, even when another space or root also holds the
        // path. This must run before the lookups below, which return at their first match.
        if (!require_available_backup_space(space)) return std::nullopt;
    }

    // Tried first, so a path inside both the default root and a remembered one is answered with
    // the default. Among remembered roots the earliest added wins, not the deepest.
    if (auto default_root = canonical_path(default_backup_root());
        default_root && path_is_within(*canonical, *default_root)) {
        return default_root;
    }

    auto held = state.lock();
    if (!held) return std::nullopt;
    for (const auto& stored : (**held).allowed_roots) {
        // Resolved again because the folder may have changed since it was remembered; if it no
        // longer resolves, the stored form is compared.
        fs::path root = canonical_path(stored).value_or(stored);
        if (path_is_within(*canonical, root)) return root;
    }
    return std::nullopt;
}

bool is_allowed_kestrova_path(const fs::path& path, ReceiverSession& state) {
    return matching_kestrova_backup_root(path, state).has_value();
}

bool is_trusted_kestrova_backup_root(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (!is_valid_utf8(name)) return false;
    std::string folded;
    // Other characters are dropped, not treated as a mismatch: "Kestrova-Library 2" folds to
    // "kestrovalibrary2", 16 characters long, and passes.
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') folded.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) folded.push_back(c);
    }
    return folded.size() >= 8 && folded.starts_with("kestrova") && folded.find("library") != std::string::npos;
}

void remember_backup_root_from_summary(ReceiverSession& state, const nlohmann::json& summary) {
    if (!summary.is_object()) return;
    const auto it = summary.find("backup_root");
    if (it == summary.end() || !it->is_string()) return;
    const std::string_view text = trim(it->get_ref<const std::string&>());
    if (text.empty()) return;

    auto canonical = canonical_path(fs::path(std::string(text)));
    std::error_code ec;
    if (!canonical || !fs::is_directory(*canonical, ec)) return;

    bool trusted = false;
    // Equality is required here, so a folder below the default root does not qualify through this
    // branch.
    if (auto default_root = canonical_path(default_backup_root()); default_root && *default_root == *canonical) {
        trusted = true;
    } else if (is_trusted_kestrova_backup_root(*canonical)) {
        // An error while looking for the index yields false, which leaves the folder untrusted.
        trusted = fs::is_regular_file(*canonical / LEGACY_KESTROVA_INDEX_FILE, ec);
    }
    if (!trusted) return;
    remember_canonical_root(state, *canonical);
}

}  // namespace kestrova::desktop
