#pragma once

#include "auth/service.h"
#include "httpserver/routing/context.h"

namespace auth {

// The account endpoints. Each reads its input, calls the service and answers with a JSON
// reply; every failure becomes a reply here, never an error for the server.
class Handler final {
public:
    explicit Handler(Service& service) : svc_(service) {}

    common::Status Register(httpserver::Context& c);
    common::Status Login(httpserver::Context& c);
    // Runs behind Auth, which leaves the caller's Identity.
    common::Status Logout(httpserver::Context& c);
    // These three run behind Auth and AdminOnly.
    common::Status GetAllUsers(httpserver::Context& c);
    common::Status UpdateRole(httpserver::Context& c);
    common::Status DeleteUser(httpserver::Context& c);

private:
    Service& svc_;
};

Handler NewHandler(Service& svc);

}  // namespace auth
