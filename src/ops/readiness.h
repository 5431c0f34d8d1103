#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/mysql/db.h"
#include "database/mysql/mysql_conn.h"
#include "database/mysql/types.h"
#include "database/redis/redis_client.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"

namespace ops {

enum class Health { kOk, kTimeout, kError };

struct Readiness {
    Health mysql = Health::kError;
    Health redis = Health::kError;

    bool ready() const { return mysql == Health::kOk && redis == Health::kOk; }
    // {"mysql":"ok","redis":"timeout"}: what each dependency did.
    std::string Json() const;
};

struct PendingPing;

// The request path's MySQL pool as readiness sees it. The ping goes through the pool: a server
// whose connections the pool holds to the last one its limits allow could refuse the probe one of
// its own for good.
struct PoolCheck {
    // How many working connections the pool has had back so far; empty: not known.
    std::function<std::uint64_t()> returned;
    // Starts a ping on a pooled connection and calls `done` once, on any thread, with whether it
    // was answered, or never if its loop stops first. Empty: the probe pings over a connection
    // of its own.
    std::function<void(std::function<void(bool)> done)> ping;
};

// The check of the pool of `db`, whose pings run on `loop`.
PoolCheck MySQLPoolCheck(database::DB& db, asio::io_context& loop);

// Asks MySQL and Redis whether they answer a ping within the limit: MySQL through the request
// path's pool when there is one, otherwise each over a connection of its own kept between checks.
// Runs on one io_context, from its thread only.
class ReadinessProbe final {
public:
    // `redis_target`: the request path's, which the probe's Redis client then follows too;
    // empty: the probe makes one of its own from `redis`.
    ReadinessProbe(asio::io_context& io,
                   database::MySQLOptions mysql,
                   database::RedisOptions redis,
                   std::chrono::milliseconds limit,
                   PoolCheck pool = {},
                   std::shared_ptr<database::RedisTarget> redis_target = nullptr);
    ~ReadinessProbe();
    ReadinessProbe(const ReadinessProbe&) = delete;
    ReadinessProbe& operator=(const ReadinessProbe&) = delete;

    // Both pings at once. A check asked for while another runs takes that one's answer, so
    // that a burst of probes never opens more connections.
    asio::awaitable<Readiness> Check();

private:
    asio::awaitable<Readiness> probe();
    asio::awaitable<Health> checkMySQL();
    asio::awaitable<Health> pingMySQL();
    asio::awaitable<Health> checkPool();
    asio::awaitable<Health> checkRedis();
    asio::awaitable<void> pingRedis(std::shared_ptr<PendingPing> ping);

    asio::io_context& io_;
    database::MySQLOptions mysql_options_;
    std::chrono::milliseconds limit_;
    PoolCheck pool_;
    std::shared_ptr<std::atomic<int>> pool_ping_;  // the last pool ping: -1 out, 0 failed, 1 ok
    std::unique_ptr<database::MySQLConn> mysql_;
    std::unique_ptr<database::RedisClient> redis_;
    bool redis_pinging_ = false;
    bool running_ = false;
    Readiness last_;
    std::vector<std::shared_ptr<asio::steady_timer>> joined_;  // checks waiting for this one
};

}  // namespace ops
