#include "routes/register.h"

#include "middleware/guards.h"

namespace routes {
namespace {

template <class H>
httpserver::RequestFn bind(H& handler, common::Status (H::*op)(httpserver::Context&)) {
    return [&handler, op](httpserver::Context& c) { return (handler.*op)(c); };
}

}  // namespace

void Register(httpserver::App& app,
              auth::Handler& accounts,
              announcement::Handler& announcements,
              download::Handler& downloads) {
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

    using Notices = announcement::Handler;
    httpserver::RouteGroup notices = api.Group("/announcements");
    notices.Get("/", {bind(announcements, &Notices::GetAll)});
    notices.Post("/",
                 {middleware::Auth, middleware::AdminOnly, bind(announcements, &Notices::Create)});
    notices.Put("/:id",
                {middleware::Auth, middleware::AdminOnly, bind(announcements, &Notices::Update)});
    notices.Delete(
        "/:id", {middleware::Auth, middleware::AdminOnly, bind(announcements, &Notices::Delete)});

    httpserver::RouteGroup download_routes = api.Group("/download");
    download_routes.Get("/info", {bind(downloads, &download::Handler::GetInfo)});
    download_routes.Put("/info", {middleware::Auth, middleware::AdminOnly,
                                  bind(downloads, &download::Handler::Upsert)});
}

}  // namespace routes
