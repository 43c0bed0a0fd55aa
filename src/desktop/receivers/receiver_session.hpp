#pragma once
// The desktop's one receiver session, managed state behind one mutex: the bearer token that the
// desktop's library requests carry, the receiver that issued it, and the folders the desktop
// may open for the front end. Every user holds the mutex only for memory work; HTTP requests
// and file-system checks run with copies, outside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poisonable.hpp"
#include "common/result.hpp"
#include "native_receiver/pairing/desktop_session.hpp"

namespace kestrova::desktop {

inline constexpr std::string_view RECEIVER_SESSION_LOCK_FAILED = "receiver session lock failed";
inline constexpr std::string_view DESKTOP_UI_NOT_AUTHORIZED = "desktop UI is not authorized with the receiver";
inline constexpr std::string_view DESKTOP_UI_OTHER_RECEIVER = "desktop UI is authorized with a different receiver URL";

struct ReceiverSessionState {
    // Canonical folder paths, no two equal; in memory only.
    std::vector<std::filesystem::path> allowed_roots;
    // The last four describe one receiver and are replaced together. The base URL is stored
    // normalized (no surrounding blanks, no trailing "/").
    std::optional<std::string> base_url;
    std::optional<std::string> token;
    std::optional<std::string> client_device_id;
    std::optional<std::string> backup_space_id;  // "legacy-default" for the default receiver
};

using ReceiverSession = Poisonable<ReceiverSessionState>;

// Makes `session` the held one and gives its normalized base URL. With `replace` off a held
// token of another backup space (an id on one side only counts as another) is kept; the base
// URL is still returned. Errors: the texts of normalize_base_url, "receiver session lock failed".
Result<std::string> remember_desktop_receiver_session(ReceiverSession& state,
                                                      const native_receiver::pairing::NativeDesktopSession& session,
                                                      bool replace);

// The held token when the held base URL, trailing "/" removed, equals `base_url` byte for byte.
Result<std::string> receiver_token_for_base_url(ReceiverSession& state, std::string_view base_url);

}  // namespace kestrova::desktop
