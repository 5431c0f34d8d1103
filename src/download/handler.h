#pragma once

#include "common/result.h"
#include "download/service.h"
#include "httpserver/routing/context.h"

namespace download {

// The two download-information endpoints; failures below become failure replies here.
class Handler final {
public:
    explicit Handler(Service& service) : svc_(service) {}

    asio::awaitable<common::Status> GetInfo(httpserver::Context& c);  // GET /api/download/info
    asio::awaitable<common::Status> Upsert(httpserver::Context& c);   // PUT /api/download/info

private:
    Service& svc_;
};

Handler NewHandler(Service& svc);

}  // namespace download
