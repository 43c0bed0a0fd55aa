#pragma once
// A request-facing failure of the receiver: the status to answer with, the message sent as
// "error" and, for errors the phone can act on, a snake_case "error_code".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/io_error.hpp"

namespace kestrova {

struct HttpError {
    uint16_t status = 500;
    std::string message;
    std::optional<std::string> error_code;

    // Statuses without a constructor here (401, 408, 416, 429, 503, 507, …) are built by
    // filling the fields: HttpError{503, "…", "backup_storage_unavailable"}.
    static HttpError bad_request(std::string message);
    static HttpError bad_request_with_code(std::string message, std::string error_code);
    static HttpError forbidden(std::string message);
    static HttpError not_found(std::string message);
    static HttpError conflict(std::string message);
    static HttpError payload_too_large(std::string message);
    static HttpError headers_too_large(std::string message);
    static HttpError internal(std::string message);
    // The I/O error's text ("No such file or directory (os error 2)") becomes the message.
    static HttpError internal(const IoError& error);

    bool operator==(const HttpError&) const = default;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

inline std::unexpected<HttpError> http_fail(HttpError error) {
    return std::unexpected<HttpError>(std::move(error));
}

}  // namespace kestrova
