#pragma once
// A failure inside the updater: whether the update service or the download could not be
// reached (the front end then suggests checking the connection) or anything else went wrong.
// The text is for the console only; the front end receives a code.

#include <expected>
#include <string>

namespace kestrova::app_updates {

enum class UpdaterFailureKind { network, other };

struct UpdaterFailure {
    UpdaterFailureKind kind = UpdaterFailureKind::other;
    std::string text;
};

template <class T>
using UpdaterResult = std::expected<T, UpdaterFailure>;

inline std::unexpected<UpdaterFailure> network_failure(std::string text) {
    return std::unexpected(UpdaterFailure{UpdaterFailureKind::network, std::move(text)});
}

inline std::unexpected<UpdaterFailure> updater_failure(std::string text) {
    return std::unexpected(UpdaterFailure{UpdaterFailureKind::other, std::move(text)});
}

}  // namespace kestrova::app_updates
