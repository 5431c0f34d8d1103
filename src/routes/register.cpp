#include "routes/register.h"

#include "middleware/guards.h"

namespace routes {
namespace {

template <class H>
httpserver::Handler bind(H& handler, common::Status (H::*op)(httpserver::Context&)) {
    return [&handler, op](httpserver::Context& c) { return (handler.*op)(c); };
}

}  // namespace

void Register(httpserver::App& app, auth::Handler& accounts) {
    using auth::Handler;
    httpserver::RouteGroup api = app.Group("/api");

    httpserver::RouteGroup auth_routes = api.Group("/auth");
    auth_routes.Post("/register", {bind(accounts, &Handler::Register)});
    auth_routes.Post("/login", {bind(accounts, &Handler::Login)});
    auth_routes.Post("/logout", {middleware::Auth, bind(accounts, &Handler::Logout)});

    httpserver::RouteGroup users = api.Group("/users", {middleware::Auth, middleware::AdminOnly});
    users.Get("/", {bind(accounts, &Handler::GetAllUsers)});
    users.Patch("/:id/role", {bind(accounts, &Handler::UpdateRole)});
    users.Delete("/:id", {bind(accounts, &Handler::DeleteUser)});
}

}  // namespace routes
