#pragma once

// The operators' port: health and readiness probes, metrics and the API document, served by a
// second, small server of the HTTP stack on a thread and event loop of its own, apart from the
// API's port, its request log, CORS and request counts.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "database/mysql/types.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
#include "httpserver/app.h"
#include "httpserver/listen_address.h"
#include "metrics/registry.h"
#include "ops/readiness.h"

namespace ops {

struct ListenerOptions {
    database::MySQLOptions mysql;  // what readiness pings when `mysql_pool` has no ping
    PoolCheck mysql_pool;
    database::RedisOptions redis;
    // The request path's view of the Redis server, which readiness's own client then shares
    // (where the primary is, the Sentinels' watch); empty: readiness builds one from `redis`.
    std::shared_ptr<database::RedisTarget> redis_target;
    std::chrono::milliseconds probe_limit{1000};
    // How long a peer may send nothing of its request, or take nothing of its reply, and how
    // long a connection may wait before sending anything at all.
    std::chrono::milliseconds exchange_limit{5000};
};

using httpserver::ListenAddress;
using httpserver::ParseListenAddress;

class Listener final {
public:
    Listener(const metrics::Registry& registry, ListenerOptions options);
    // Stops as the API's port does: the port closes, the requests under way are answered, for
    // at most a few seconds.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds `addr` and starts serving on a thread of its own; the error says why it could not.
    common::Status Start(std::string_view addr);
    std::uint16_t port() const { return app_->port(); }

    // From the moment a graceful stop begins, readiness fails whatever the databases say, so
    // that a balancer stops sending requests. Safe from any thread.
    void SetDraining() { draining_.store(true, std::memory_order_relaxed); }

private:
    asio::awaitable<common::Status> answer(httpserver::Context& c);
    asio::awaitable<void> health(httpserver::Context& c);
    asio::awaitable<void> readiness(httpserver::Context& c);
    asio::awaitable<void> metrics(httpserver::Context& c);
    asio::awaitable<void> document(httpserver::Context& c);

    const metrics::Registry& registry_;
    ListenerOptions options_;
    std::unique_ptr<httpserver::App> app_;
    std::unique_ptr<ReadinessProbe> probe_;  // on the app's one loop, gone before it
    std::atomic<bool> draining_{false};
};

}  // namespace ops
