#pragma once
// Results of fallible operations: no exception crosses a function boundary of ours.
// An error is a lower-case text: the action that failed, ": ", the cause.

#include <expected>
#include <string>
#include <string_view>

namespace kestrova {

template <class T>
using Result = std::expected<T, std::string>;

// Success without a value, or an error text.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

// The error "{action}: {cause}".
inline std::unexpected<std::string> failure(std::string_view action, std::string_view cause) {
    std::string text;
    text.reserve(action.size() + 2 + cause.size());
    text.append(action).append(": ").append(cause);
    return fail(std::move(text));
}

}  // namespace kestrova
