#pragma once

#include <string>

#include "common/result.h"
#include "common/time.h"
#include "database/redis/rdb.h"
#include "httpserver/routing/context.h"

namespace middleware {

// A guard that admits a request whose "Authorization: Bearer <token>" carries a token that
// verifies under `secret` at the clock's second and is its account's live session in
// `sessions`; it leaves the holder's Identity on the context for what follows. Refuses with 401
// otherwise.
httpserver::RequestFn NewAuth(std::string secret, database::RDB& sessions, common::Clock clock);

// Admits a request whose Identity, left by Auth, has the role "admin"; 403 otherwise.
asio::awaitable<common::Status> AdminOnly(httpserver::Context& c);

}  // namespace middleware
