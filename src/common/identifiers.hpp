#pragma once
// Bearer tokens, random identifiers and the check of identifiers that peers send.

#include <string>
#include <string_view>

#include "common/http_error.hpp"
#include "common/result.hpp"

namespace kestrova::native_receiver {

// "{prefix}-" and 32 lower-case hex digits of 16 secure random bytes (a big-endian 128-bit
// number, leading zeros kept), e.g. "upload-00c3…". Fails only when the secure random
// source does: "system secure random source is unavailable".
Result<std::string> secure_random_id(std::string_view prefix);

// BEARER_TOKEN_PREFIX and 43 URL-safe Base64 characters of 32 secure random bytes:
// 47 characters in all.
Result<std::string> random_token();

// SHA-256 of the token's bytes as 64 lower-case hex digits. Only this is ever stored.
std::string token_hash(std::string_view token);

// The value trimmed of white space when it is 1 to 500 of A-Z a-z 0-9 . _ -; otherwise
// 400 "{field} is invalid" without an error code.
HttpResult<std::string> safe_identifier(std::string_view value, std::string_view field);

}  // namespace kestrova::native_receiver
