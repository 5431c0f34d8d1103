#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace token {

// The identity a verified login token carries.
struct VerifiedClaims {
    std::uint64_t user_id = 0;
    std::string username;
    std::string role;
};

// Checks a compact HS256/HS384/HS512 token (RFC 7519) against the secret at the given second:
// its form, its signature (in constant time), exp and nbf without leeway, and the three identity
// claims. Every refusal means "invalid token" to the client; the message only names the cause.
common::Result<VerifiedClaims> VerifyToken(std::string_view token,
                                           std::string_view secret,
                                           std::int64_t now_unix_seconds);

}  // namespace token
