#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <span>

#include "common/per_loop.h"
#include "database/redis/async_client.h"
#include "database/redis/redis_rules.h"

namespace database {

// The request path's Redis: one client per event loop, so that a loop's coroutines share their
// connections without locks, all speaking to one server whose replies about itself they share.
// The options' connection limit is split between the loops.
//
// Like each of its clients, it is destroyed once its loops have stopped (their threads joined)
// and before their io_contexts.
class LoopRedis final {
public:
    LoopRedis(std::span<asio::io_context* const> loops, RedisOptions options);
    LoopRedis(const LoopRedis&) = delete;
    LoopRedis& operator=(const LoopRedis&) = delete;

    // The client of the loop that runs the calling coroutine; it stays valid as long as this.
    asio::awaitable<AsyncRedisClient*> Client() const;

    // The pools of every loop added up; readable from any thread.
    RedisPoolFigures Figures() const;

    std::size_t size() const { return clients_.size(); }
    const AsyncRedisClient& at(std::size_t loop) const { return clients_.at(loop); }

private:
    std::shared_ptr<RedisTarget> target_;
    common::PerLoop<AsyncRedisClient> clients_;
};

}  // namespace database
