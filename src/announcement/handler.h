#pragma once

#include "announcement/service.h"
#include "common/result.h"
#include "httpserver/routing/context.h"

namespace announcement {

// The four announcement endpoints. Each turns every failure of the layers below into its own
// failure reply, so only a reply that cannot be rendered comes back as an error.
class Handler final {
public:
    explicit Handler(Service& service) : svc_(service) {}

    asio::awaitable<common::Status> GetAll(httpserver::Context& c);  // GET /api/announcements
    asio::awaitable<common::Status> Create(httpserver::Context& c);  // POST /api/announcements
    asio::awaitable<common::Status> Update(httpserver::Context& c);  // PUT /api/announcements/:id
    asio::awaitable<common::Status> Delete(
        httpserver::Context& c);  // DELETE /api/announcements/:id

private:
    Service& svc_;
};

Handler NewHandler(Service& svc);

}  // namespace announcement
