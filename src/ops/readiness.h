#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "database/mysql/async_conn.h"
#include "database/mysql/mysql.h"
#include "database/redis/async_client.h"
#include "database/redis/redis_rules.h"

namespace ops {

enum class Health { kOk, kTimeout, kError };

struct Readiness {
    Health mysql = Health::kError;
    Health redis = Health::kError;

    bool ready() const { return mysql == Health::kOk && redis == Health::kOk; }
    // {"mysql":"ok","redis":"timeout"}: what each dependency did.
    std::string Json() const;
};

struct RedisPing;

// Asks MySQL and Redis, each over a connection of its own kept between checks, whether they
// answer a ping within the limit. Runs on one io_context, from its thread only.
class ReadinessProbe final {
public:
    ReadinessProbe(asio::io_context& io,
                   database::MySQLOptions mysql,
                   database::RedisOptions redis,
                   std::chrono::milliseconds limit);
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
    asio::awaitable<Health> checkRedis();
    asio::awaitable<void> pingRedis(std::shared_ptr<RedisPing> ping);

    asio::io_context& io_;
    database::MySQLOptions mysql_options_;
    std::chrono::milliseconds limit_;
    std::unique_ptr<database::AsyncConn> mysql_;
    std::unique_ptr<database::AsyncRedisClient> redis_;
    bool redis_pinging_ = false;
    bool running_ = false;
    Readiness last_;
    std::vector<std::shared_ptr<asio::steady_timer>> joined_;  // checks waiting for this one
};

}  // namespace ops
