/*
 * Builds the user label and guidance texts of the environment check. One function reads the
 * environment and the password database; the choice among the names found depends only on its
 * arguments, so it can be exercised without touching either.
 */
#include "diagnostics/environment_check.hpp"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace kestrova::diagnostics {
namespace {

std::optional<std::string> usable_name(const char* value) {
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> account_name_of(uid_t uid) {
    // sysconf gives -1 when the system names no limit, hence the 16384 bytes. A record too large
    // for the buffer makes the lookup fail and counts as no name.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An unknown uid returns 0 with a null result, so both are tested. The name points into the
    // buffer and is copied before that goes.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return usable_name(found->pw_name);
}

}  // namespace

std::string local_network_guidance() { return std::string(LOCAL_NETWORK_GUIDANCE); }

std::string firewall_guidance() { return std::string(FIREWALL_GUIDANCE); }

std::string desktop_user_label_from(const char* user, const char* username,
                                    const std::optional<std::string>& account_name, uid_t uid) {
    auto name = usable_name(user);
    if (!name) name = usable_name(username);
    if (!name && account_name && is_valid_utf8(*account_name) && !account_name->empty()) name = account_name;
    return fmt::format("{} (uid {})", name.value_or(std::string(FALLBACK_DESKTOP_USER)), uid);
}

std::string current_desktop_user_label() {
    const uid_t uid = ::getuid();
    return desktop_user_label_from(std::getenv("USER"), std::getenv("USERNAME"), account_name_of(uid), uid);
}

}  // namespace kestrova::diagnostics
