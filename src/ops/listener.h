#pragma once

// The operators' port: health and readiness probes, metrics and the API document, on a thread
// and event loop of its own, apart from the API's port and its request log.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "database/mysql/types.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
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
    std::chrono::milliseconds exchange_limit{10'000};  // a whole request and reply
};

// host:port split and checked: a port of 1 to 65535, a host that may be empty (every IPv4
// interface) or a bracketed IPv6 address.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};
common::Result<ListenAddress> ParseListenAddress(std::string_view text);

class Listener final {
public:
    Listener(const metrics::Registry& registry, ListenerOptions options);
    // Closes the port and waits for the exchanges under way, at most a few seconds.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds `addr` and starts serving on a thread of its own; the error says why it could not.
    common::Status Start(std::string_view addr);
    std::uint16_t port() const { return port_; }

    // From the moment a graceful stop begins, readiness fails whatever the databases say, so
    // that a balancer stops sending requests. Safe from any thread.
    void SetDraining() { draining_.store(true, std::memory_order_relaxed); }

private:
    asio::awaitable<void> accept();
    asio::awaitable<void> serve(asio::ip::tcp::socket sock);
    asio::awaitable<std::string> answer(std::string_view method, std::string_view target);

    const metrics::Registry& registry_;
    ListenerOptions options_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<ReadinessProbe> probe_;
    std::atomic<bool> draining_{false};
    std::uint16_t port_ = 0;
    std::size_t active_ = 0;  // exchanges under way; only the loop's thread touches it
    std::thread thread_;
};

}  // namespace ops
