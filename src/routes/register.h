#pragma once

#include "auth/handler.h"
#include "httpserver/app.h"

namespace routes {

// Enters the route table under "/api". Every path under "/api/users" passes Auth and AdminOnly
// first, whether a route serves it or not.
void Register(httpserver::App& app, auth::Handler& accounts);

}  // namespace routes
