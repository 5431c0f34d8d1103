#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/time.h"

namespace token {

// What a login token says about its holder; exp and iat are whole seconds since the Unix epoch.
// The other registered claims of RFC 7519 are never set by this server.
struct Claims {
    std::uint64_t user_id = 0;
    std::string username;
    std::string role;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> issued_at;
};

// Claims for a login at `now` that last `expiry_hours` hours (negative hours give a token that is
// already expired). Both times are cut down to the whole second.
Claims NewClaims(std::uint64_t user_id,
                 std::string username,
                 std::string role,
                 std::int64_t expiry_hours,
                 common::Time now);

// The compact HS256 token (RFC 7519): header {"alg":"HS256","typ":"JWT"}, the claims' JSON with
// members in a fixed order, and the HMAC-SHA-256 signature, each part base64url without padding.
common::Result<std::string> IssueToken(const Claims& claims, std::string_view secret);

}  // namespace token
