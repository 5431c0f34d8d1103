/*
 * Fills the app's route table by nesting groups under one prefix and listing handlers per route,
 * guards first. A guard given to a group covers its whole prefix, while one listed on a route
 * covers that route alone.
 */
#include "routes/register.h"

namespace routes {
namespace {

// Turns a member function into a RequestFn. The handler is captured by reference, so it must
// outlive the routes; the member pointer is copied.
template <class H>
httpserver::RequestFn bind(H& handler,
                           asio::awaitable<common::Status> (H::*op)(httpserver::Context&)) {
    return [&handler, op](httpserver::Context& c) { return (handler.*op)(c); };
}

}  // namespace

void Register(httpserver::App& app,
              const Guards& guards,
              auth::Handler& accounts,
              announcement::Handler& announcements,
              download::Handler& downloads) {
    using auth::Handler;
    httpserver::RouteGroup api = app.Group("/api");

    httpserver::RouteGroup auth_routes = api.Group("/auth");
    auth_routes.Post("/register", {bind(accounts, &Handler::Register)});
    auth_routes.Post("/login", {bind(accounts, &Handler::Login)});
    auth_routes.Post("/logout", {guards.auth, bind(accounts, &Handler::Logout)});

    httpserver::RouteGroup users = api.Group("/users", {guards.auth, guards.admin_only});
    users.Get("/", {bind(accounts, &Handler::GetAllUsers)});
    users.Patch("/:id/role", {bind(accounts, &Handler::UpdateRole)});
    users.Delete("/:id", {bind(accounts, &Handler::DeleteUser)});

    using Notices = announcement::Handler;
    // Reading is open to anyone here, so the guards cannot sit on the group as they do for users.
    httpserver::RouteGroup notices = api.Group("/announcements");
    notices.Get("/", {bind(announcements, &Notices::GetAll)});
    // The order matters: admin_only counts on auth having run before it.
    notices.Post("/", {guards.auth, guards.admin_only, bind(announcements, &Notices::Create)});
    notices.Put("/:id", {guards.auth, guards.admin_only, bind(announcements, &Notices::Update)});
    notices.Delete("/:id", {guards.auth, guards.admin_only, bind(announcements, &Notices::Delete)});

    httpserver::RouteGroup download_routes = api.Group("/download");
    download_routes.Get("/info", {bind(downloads, &download::Handler::GetInfo)});
    download_routes.Put(
        "/info", {guards.auth, guards.admin_only, bind(downloads, &download::Handler::Upsert)});
}

}  // namespace routes
