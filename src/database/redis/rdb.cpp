/*
 * Builds the shared target, then the one pool, then a client per loop that refers to both, and
 * last the Sentinel watch. The pool holds a pointer to the target's generation, so the members'
 * declaration order matters, both for building and for tearing down.
 */
#include "database/redis/rdb.h"

#include <asio/this_coro.hpp>

#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
#include "database/redis/sentinel.h"

namespace database {

RDB::RDB(std::span<asio::io_context* const> loops, RedisOptions options)
    : target_(std::make_shared<RedisTarget>(std::move(options))),
      pool_(loops,
            PoolSize(target_->options()),
            target_->options().pool_timeout,
            target_->options().idle_timeout,
            &target_->generation()),
      clients_(loops, [&](asio::io_context& loop, std::size_t) {
          return std::make_unique<RedisClient>(loop, target_, pool_);
      }) {
    if (target_->ViaSentinels() && !loops.empty()) {
        watch_ = std::make_unique<SentinelWatch>(*loops.front(), target_);
    }
}

asio::awaitable<RedisClient*> RDB::Client() const {
    // The executor belongs to the calling coroutine, and it selects that loop's client.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return &clients_.For(executor);
}

void RDB::StopWatch() {
    // Without Sentinels, or without loops, there is no watch and this does nothing.
    if (watch_) watch_->Stop();
}

}  // namespace database
