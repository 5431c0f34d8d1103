#pragma once

#include "auth/service.h"
#include "httpserver/routing/client_address.h"
#include "httpserver/routing/context.h"

namespace auth {

// The account endpoints. Each reads its input, calls the service and answers with a JSON
// reply; every failure becomes a reply here, never an error for the server.
class Handler final {
public:
    // `proxies` tell whose X-Forwarded-For names the client that the login limits count.
    Handler(Service& service, const httpserver::TrustedProxies& proxies)
        : svc_(service), proxies_(proxies) {}

    asio::awaitable<common::Status> Register(httpserver::Context& c);
    asio::awaitable<common::Status> Login(httpserver::Context& c);
    // Runs behind Auth, which leaves the caller's Identity.
    asio::awaitable<common::Status> Logout(httpserver::Context& c);
    // These three run behind Auth and AdminOnly.
    asio::awaitable<common::Status> GetAllUsers(httpserver::Context& c);
    asio::awaitable<common::Status> UpdateRole(httpserver::Context& c);
    asio::awaitable<common::Status> DeleteUser(httpserver::Context& c);

private:
    Service& svc_;
    const httpserver::TrustedProxies& proxies_;
};

Handler NewHandler(Service& svc, const httpserver::TrustedProxies& proxies);

}  // namespace auth
