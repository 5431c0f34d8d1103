#pragma once

#include "common/result.h"
#include "httpserver/routing/context.h"

namespace middleware {

// Admits a request whose "Authorization: Bearer <token>" carries a token that verifies under
// JWTSecret and is its account's live session; leaves "userID" (std::uint64_t), "username" and
// "role" (std::string) for what follows. Refuses with 401 otherwise.
common::Status Auth(httpserver::Context& c);

// Admits a request whose "role" value, left by Auth, is exactly "admin"; 403 otherwise.
common::Status AdminOnly(httpserver::Context& c);

}  // namespace middleware
