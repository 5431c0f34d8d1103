#pragma once

#include "announcement/handler.h"
#include "auth/handler.h"
#include "download/handler.h"
#include "httpserver/app.h"

namespace routes {

// Enters the route table under "/api". Every path under "/api/users" passes Auth and AdminOnly
// first, whether a route serves it or not; the announcement and download writes pass them on
// their own routes only, so a wrong method there is a 405 before any guard runs.
void Register(httpserver::App& app,
              auth::Handler& accounts,
              announcement::Handler& announcements,
              download::Handler& downloads);

}  // namespace routes
