#include "ops/readiness.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <optional>
#include <utility>

#include "database/redis/redis_options.h"
#include "ops/database_options.h"

// GCC 12 miscompiles a co_await inside && or ||, so every await stands in a statement of its own;
// the && and || below combine awaitables, they are not short-circuit expressions.

namespace ops {
namespace {

std::string_view healthText(Health h) {
    switch (h) {
        case Health::kOk:
            return "ok";
        case Health::kTimeout:
            return "timeout";
        case Health::kError:
            break;
    }
    return "error";
}

std::unique_ptr<database::RedisClient> probeClient(asio::io_context& io,
                                                   database::RedisOptions redis,
                                                   std::chrono::milliseconds limit,
                                                   std::shared_ptr<database::RedisTarget> shared) {
    if (!shared) {
        return std::make_unique<database::RedisClient>(io, OneTryOptions(std::move(redis), limit));
    }
    database::RedisOptions limits = OneTryOptions(shared->options(), limit);
    return std::make_unique<database::RedisClient>(io, std::move(shared), limits);
}

asio::awaitable<void> pingPool(database::DB& db, std::function<void(bool)> done) {
    common::Status pinged = co_await db.Ping();
    done(pinged.ok());
}

}  // namespace

PoolCheck MySQLPoolCheck(database::DB& db, asio::io_context& loop) {
    return {.returned = [&db] { return db.Returned(); },
            .ping =
                [&db, &loop](std::function<void(bool)> done) {
                    asio::co_spawn(loop, pingPool(db, std::move(done)), asio::detached);
                }};
}

// The outcome of one ping, shared between the check that waits at most the limit for it and the
// ping itself, which may end later.
struct PendingPing {
    explicit PendingPing(asio::io_context& io) : done(io) {}
    asio::steady_timer done;
    std::optional<Health> health;
};

std::string Readiness::Json() const {
    std::string out = "{\"mysql\":\"";
    out.append(healthText(mysql)).append("\",\"redis\":\"");
    out.append(healthText(redis)).append("\"}");
    return out;
}

ReadinessProbe::ReadinessProbe(asio::io_context& io,
                               database::MySQLOptions mysql,
                               database::RedisOptions redis,
                               std::chrono::milliseconds limit,
                               PoolCheck pool,
                               std::shared_ptr<database::RedisTarget> redis_target)
    : io_(io),
      mysql_options_(std::move(mysql)),
      limit_(limit),
      pool_(std::move(pool)),
      redis_(probeClient(io, std::move(redis), limit, std::move(redis_target))) {}

ReadinessProbe::~ReadinessProbe() = default;

asio::awaitable<Readiness> ReadinessProbe::Check() {
    if (running_) {
        auto wake =
            std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
        joined_.push_back(wake);
        asio::error_code ec;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return last_;
    }
    running_ = true;
    Readiness r = co_await probe();
    last_ = r;
    running_ = false;
    for (auto& wake : joined_) wake->cancel();
    joined_.clear();
    co_return r;
}

asio::awaitable<Readiness> ReadinessProbe::probe() {
    using namespace asio::experimental::awaitable_operators;
    auto [mysql, redis] = co_await (checkMySQL() && checkRedis());
    co_return Readiness{mysql, redis};
}

// A ping cut short by the limit leaves its connection broken (the driver abandons the call), so
// the next check opens a new one.
asio::awaitable<Health> ReadinessProbe::checkMySQL() {
    using namespace asio::experimental::awaitable_operators;
    if (pool_.ping) co_return co_await checkPool();
    asio::steady_timer deadline(io_, limit_);
    asio::error_code ec;
    auto first = co_await (pingMySQL() ||
                           deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (first.index() == 0) co_return std::get<0>(first);
    mysql_.reset();
    co_return Health::kTimeout;
}

asio::awaitable<Health> ReadinessProbe::pingMySQL() {
    if (mysql_ && mysql_->broken()) mysql_.reset();
    if (!mysql_) {
        auto opened = co_await database::MySQLConn::Connect(io_, mysql_options_, limit_);
        if (!opened.ok()) co_return Health::kError;
        mysql_ = std::move(opened).value();
    }
    common::Status pinged = co_await mysql_->Ping();
    if (pinged.ok()) co_return Health::kOk;
    mysql_.reset();
    co_return Health::kError;
}

// A ping on a pooled connection. A connection given back in good order during the check shows
// the server answering just as well: a ping that had to queue behind a busy pool's requests may
// not get its turn within the limit. A pooled connection is never abandoned halfway, so the check
// stops waiting at the limit and the ping ends on its own, and until it has, later checks send no
// other. The ping runs on a loop of the request path and may end after this probe is gone, so
// all it shares with the check is an outcome that the check looks at every few milliseconds.
asio::awaitable<Health> ReadinessProbe::checkPool() {
    const auto began = std::chrono::steady_clock::now();
    const std::uint64_t returned = pool_.returned ? pool_.returned() : 0;
    if (!pool_ping_ || pool_ping_->load() >= 0) {
        auto outcome = std::make_shared<std::atomic<int>>(-1);
        pool_ping_ = outcome;
        pool_.ping([outcome](bool answered) { outcome->store(answered ? 1 : 0); });
    }
    std::shared_ptr<std::atomic<int>> outcome = pool_ping_;
    asio::steady_timer tick(io_);
    for (;;) {
        int got = outcome->load();
        if (got >= 0) co_return got == 1 ? Health::kOk : Health::kError;
        if (pool_.returned && pool_.returned() != returned) co_return Health::kOk;
        if (std::chrono::steady_clock::now() - began >= limit_) co_return Health::kTimeout;
        tick.expires_after(std::chrono::milliseconds(2));
        asio::error_code ec;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// The Redis client is not made to be abandoned halfway, so its ping is never cancelled: the
// check stops waiting at the limit and the ping ends on its own time-outs. Until it has, later
// checks report a time-out rather than pile more pings onto a server that is not answering.
asio::awaitable<Health> ReadinessProbe::checkRedis() {
    if (redis_pinging_) co_return Health::kTimeout;
    redis_pinging_ = true;
    auto ping = std::make_shared<PendingPing>(io_);
    ping->done.expires_after(limit_);
    asio::co_spawn(io_, pingRedis(ping), asio::detached);
    asio::error_code ec;
    co_await ping->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ping->health.value_or(Health::kTimeout);
}

asio::awaitable<void> ReadinessProbe::pingRedis(std::shared_ptr<PendingPing> ping) {
    common::Status pinged = co_await redis_->Ping();
    redis_pinging_ = false;
    ping->health = pinged.ok() ? Health::kOk : Health::kError;
    ping->done.cancel();  // wakes the check, if it still waits
}

}  // namespace ops
