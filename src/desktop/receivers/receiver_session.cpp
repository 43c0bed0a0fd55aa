#include "desktop/receivers/receiver_session.hpp"

#include "desktop/receivers/receiver_addresses.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"

namespace kestrova::desktop {

Result<std::string> remember_desktop_receiver_session(ReceiverSession& state,
                                                      const native_receiver::pairing::NativeDesktopSession& session,
                                                      bool replace) {
    auto base_url = normalize_base_url(session.base_url);
    if (!base_url) return base_url;
    auto held = state.lock_or_fail("receiver session");
    if (!held) return fail(std::string(RECEIVER_SESSION_LOCK_FAILED));
    ReceiverSessionState& current = **held;
    // A start of another space's receiver must not take the desktop away from the space the
    // user is looking at; a restart of the same space brings a new token and replaces it.
    const bool keep_held = !replace && current.token && current.backup_space_id != session.backup_space_id;
    if (!keep_held) {
        current.base_url = *base_url;
        current.token = session.token;
        current.client_device_id = session.client_device_id;
        current.backup_space_id = session.backup_space_id;
    }
    return base_url;
}

Result<std::string> receiver_token_for_base_url(ReceiverSession& state, std::string_view base_url) {
    auto held = state.lock_or_fail("receiver session");
    if (!held) return fail(std::string(RECEIVER_SESSION_LOCK_FAILED));
    const ReceiverSessionState& current = **held;
    if (!current.base_url) return fail(std::string(DESKTOP_UI_NOT_AUTHORIZED));
    if (without_trailing_slashes(*current.base_url) != base_url) return fail(std::string(DESKTOP_UI_OTHER_RECEIVER));
    if (!current.token) return fail(std::string(DESKTOP_UI_NOT_AUTHORIZED));
    return *current.token;
}

}  // namespace kestrova::desktop
