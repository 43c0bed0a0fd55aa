/*
 * Builds the error value for a failed request by pairing a fixed status with the caller's message,
 * moved in; bad_request_with_code is the one builder here that fills error_code, the others leave
 * it empty.
 */
#include "common/http_error.hpp"

#include <utility>

namespace kestrova {

HttpError HttpError::bad_request(std::string message) { return {400, std::move(message), std::nullopt}; }

HttpError HttpError::bad_request_with_code(std::string message, std::string error_code) {
    return {400, std::move(message), std::move(error_code)};
}

HttpError HttpError::forbidden(std::string message) { return {403, std::move(message), std::nullopt}; }

HttpError HttpError::not_found(std::string message) { return {404, std::move(message), std::nullopt}; }

HttpError HttpError::conflict(std::string message) { return {409, std::move(message), std::nullopt}; }

HttpError HttpError::payload_too_large(std::string message) {
    return {413, std::move(message), std::nullopt};
}

HttpError HttpError::headers_too_large(std::string message) {
    return {431, std::move(message), std::nullopt};
}

HttpError HttpError::internal(std::string message) { return {500, std::move(message), std::nullopt}; }

// Keeps just the error's text: its kind and errno stop being separate fields, so a caller that
// must branch on them does so before converting.
HttpError HttpError::internal(const IoError& error) { return {500, error.text(), std::nullopt}; }

}  // namespace kestrova
