/*
 * Pins the status, message and optional code that each HttpError constructor produces, comparing
 * whole values so that a stray code would also fail the test.
 */
#include "common/http_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(HttpError, ConstructorsSetStatusAndOnlyOneSetsACode) {
    const struct { HttpError error; uint16_t status; } cases[] = {
        {HttpError::bad_request("m"), 400},       {HttpError::forbidden("m"), 403},
        {HttpError::not_found("m"), 404},         {HttpError::conflict("m"), 409},
        {HttpError::payload_too_large("m"), 413}, {HttpError::headers_too_large("m"), 431},
        {HttpError::internal("m"), 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error, (HttpError{c.status, "m", std::nullopt}));
    }
    EXPECT_EQ(HttpError::bad_request_with_code("pairing code is invalid", "invalid_pairing_code"),
              (HttpError{400, "pairing code is invalid", "invalid_pairing_code"}));
    // An I/O error becomes a 500 whose message is the operating system's text with its number, and
    // it carries no code.
    EXPECT_EQ(HttpError::internal(IoError::from_errno(ENOENT)),
              (HttpError{500, "No such file or directory (os error 2)", std::nullopt}));
}

}  // namespace
}  // namespace kestrova
