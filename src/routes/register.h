#pragma once

#include "announcement/handler.h"
#include "auth/handler.h"
#include "download/handler.h"
#include "httpserver/app.h"

namespace routes {

// The guards that stand in front of the protected routes, built by start-up.
struct Guards {
    httpserver::RequestFn auth;        // admits a live session's holder
    httpserver::RequestFn admin_only;  // behind auth: admits an admin
};

// Enters the route table under "/api". Every path under "/api/users" passes Auth and AdminOnly
// first, whether a route serves it or not; the announcement and download writes pass them on
// their own routes only, so a wrong method there is a 405 before any guard runs.
void Register(httpserver::App& app,
              const Guards& guards,
              auth::Handler& accounts,
              announcement::Handler& announcements,
              download::Handler& downloads);

}  // namespace routes
