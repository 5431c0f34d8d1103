#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <span>

#include "common/per_loop.h"
#include "database/redis/redis_client.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
#include "database/redis/sentinel.h"

namespace database {

// The request path's Redis: one client per event loop, all speaking to one server whose replies
// about itself they share, over one pool that holds the options' connection limit for all the
// loops together. With Sentinels it also holds the process's one watch of them, on the first
// loop.
//
// Like each of its clients, it is destroyed once its loops have stopped (their threads joined)
// and before their io_contexts.
class RDB final {
public:
    RDB(std::span<asio::io_context* const> loops, RedisOptions options);
    RDB(const RDB&) = delete;
    RDB& operator=(const RDB&) = delete;

    // The client of the loop that runs the calling coroutine; it stays valid as long as this.
    asio::awaitable<RedisClient*> Client() const;

    // The server as the clients know it, for another client that should follow it too (the
    // readiness probe's) rather than watch the Sentinels a second time.
    const std::shared_ptr<RedisTarget>& target() const { return target_; }
    // Ends the watch of the Sentinels, if any, which otherwise keeps the first loop busy for as
    // long as it runs: a loop that is to finish its work gets this first. From any thread.
    void StopWatch();

    // The pool's figures; readable from any thread.
    RedisPoolFigures Figures() const { return pool_.Figures(); }
    const RedisPool& pool() const { return pool_; }
    // See RedisPool::OnWait and RedisPool::OnFailure; before any command.
    void OnWait(RedisPool::WaitFn fn) { pool_.OnWait(std::move(fn)); }
    void OnFailure(RedisPool::FailureFn fn) { pool_.OnFailure(std::move(fn)); }

    std::size_t size() const { return clients_.size(); }
    const RedisClient& at(std::size_t loop) const { return clients_.at(loop); }

private:
    std::shared_ptr<RedisTarget> target_;
    RedisPool pool_;
    common::PerLoop<RedisClient> clients_;
    std::unique_ptr<SentinelWatch> watch_;  // with Sentinels only
};

}  // namespace database
