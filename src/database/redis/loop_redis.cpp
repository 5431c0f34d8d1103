/*
 * Gives each event loop its own Redis client, all built around one shared target, and picks a
 * coroutine's client by the executor it runs on.
 */
#include "database/redis/loop_redis.h"

#include <asio/this_coro.hpp>

namespace database {

// The factory lambda reads target_ while clients_ is being built, so target_ must stay declared
// first.
LoopRedis::LoopRedis(std::span<asio::io_context* const> loops, RedisOptions options)
    : target_(std::make_shared<RedisTarget>(std::move(options))),
      clients_(loops, [&](asio::io_context& loop, std::size_t i) {
          std::size_t share = common::LoopShare(PoolSize(target_->options()), loops.size(), i);
          return std::make_unique<AsyncRedisClient>(loop, target_, share);
      }) {}

asio::awaitable<AsyncRedisClient*> LoopRedis::Client() const {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return &clients_.For(executor);
}

RedisPoolFigures LoopRedis::Figures() const {
    RedisPoolFigures sum;
    // Pools are read one after another, so the sums need not match any single moment.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        RedisPoolFigures one = clients_.at(i).pool().Figures();
        sum.open += one.open;
        sum.idle += one.idle;
        sum.waiting += one.waiting;
    }
    return sum;
}

}  // namespace database
