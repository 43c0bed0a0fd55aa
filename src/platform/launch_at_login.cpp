/*
 * Decides whether the running program may manage its login entry, and reads, changes and undoes
 * that registration. The default XdgAutostartLoginItems works out its entry path, program path and
 * permission once, at construction; is_enabled() still goes to the entry each time. Its own
 * operations do not test may_register(), so callers must, as login_status(),
 * apply_login_preference() and restore_login_preference() do first. A change runs as read, write
 * if different, read again, and undo if the second read disagrees.
 */
#include "platform/launch_at_login.hpp"

#include <cstdio>
#include <system_error>

#include "platform/autostart_entry.hpp"
#include "platform/release_layout.hpp"
#include "platform/xdg_paths.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

// Whether `path` lies strictly inside `root`, component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    // Something must be left after the root: "/usr/bin" against "/usr" leaves "bin" and passes,
    // while "/usr" itself leaves nothing and fails.
    return p != path.end() && !p->empty();
}

bool inside_build_tree(const fs::path& executable) {
    std::error_code ec;
    for (fs::path folder = executable.parent_path();; folder = folder.parent_path()) {
        if (fs::exists(folder / "CMakeCache.txt", ec)) return true;
        // The root folder is its own parent, which ends the climb after "/" itself has been
        // checked.
        if (folder == folder.parent_path()) return false;
    }
}

}  // namespace

std::optional<fs::path> current_executable_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    std::string text = path.native();
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return fs::path(std::move(text));
}

bool is_installed_executable(const fs::path& executable, const std::optional<fs::path>& home) {
    if (!executable.is_absolute()) return false;
    // Dots are folded before the prefix test, so "/usr/../tmp/app" is judged as "/tmp/app" and
    // refused.
    const fs::path path = executable.lexically_normal();
    bool installed = lies_under(path, "/usr") || lies_under(path, "/opt");
    if (!installed && home && home->is_absolute()) installed = lies_under(path, home->lexically_normal() / ".local");
    return installed && !inside_build_tree(path);
}

bool may_register() {
    const auto executable = current_executable_path();
    if (!executable) return false;
    return is_installed_executable(*executable, user_database_home());
}

// Permission is judged on the executable's own path, while the entry gets the path through the
// current-release link where one matches, so it follows that link to a later release.
XdgAutostartLoginItems::XdgAutostartLoginItems()
    : XdgAutostartLoginItems(autostart_entry_path(), current_executable_path().transform(path_through_current_release),
                             platform::may_register()) {}

XdgAutostartLoginItems::XdgAutostartLoginItems(std::optional<fs::path> entry, std::optional<fs::path> executable,
                                               bool may_register)
    : entry_(std::move(entry)), executable_(std::move(executable)), may_register_(may_register) {}

Result<bool> XdgAutostartLoginItems::is_enabled() {
    if (!entry_) return fail("no autostart folder: neither XDG_CONFIG_HOME nor a home folder is set");
    return autostart_entry_enabled(*entry_);
}

Status XdgAutostartLoginItems::enable() {
    if (!entry_) return fail("no autostart folder: neither XDG_CONFIG_HOME nor a home folder is set");
    if (!executable_) return fail("the running program's path is unknown");
    return write_autostart_entry(*entry_, *executable_);
}

Status XdgAutostartLoginItems::disable() {
    if (!entry_) return fail("no autostart folder: neither XDG_CONFIG_HOME nor a home folder is set");
    return remove_autostart_entry(*entry_);
}

std::string login_status(LoginItems& items) {
    if (!items.may_register()) return std::string(LOGIN_STATUS_NOT_INSTALLED);
    auto enabled = items.is_enabled();
    if (!enabled) return std::string(LOGIN_STATUS_UNAVAILABLE);
    return std::string(*enabled ? LOGIN_STATUS_ENABLED : LOGIN_STATUS_DISABLED);
}

Result<std::optional<bool>> apply_login_preference(LoginItems& items, bool wanted) {
    if (!items.may_register()) return std::optional<bool>();
    auto previous = items.is_enabled();
    if (!previous) return fail(std::string(LOGIN_READ_FAILED));
    // An unchanged state is not written again, though it is still confirmed below.
    if (*previous != wanted) {
        auto changed = wanted ? items.enable() : items.disable();
        if (!changed) return fail(std::string(LOGIN_CHANGE_FAILED));
    }
    auto confirmed = items.is_enabled();
    // A failed second read counts as unconfirmed too, since the change may or may not have taken
    // effect.
    if (!confirmed || *confirmed != wanted) {
        restore_login_preference(items, *previous);
        return fail(std::string(LOGIN_CHANGE_UNCONFIRMED));
    }
    // Callers can hand this earlier state to restore_login_preference() to undo the change later.
    return std::optional<bool>(*previous);
}

void restore_login_preference(LoginItems& items, bool state) {
    if (!items.may_register()) return;
    auto restored = state ? items.enable() : items.disable();
    if (!restored) std::fwrite(LOGIN_ROLLBACK_FAILED_LINE.data(), 1, LOGIN_ROLLBACK_FAILED_LINE.size(), stderr);
}

}  // namespace kestrova::platform
