/*
 * Serialises access to the ledger, which decides what a caller gets and what becomes of a returned
 * connection. A caller who gets nothing sleeps until a release wakes it or its deadline passes.
 */
#include "database/redis/redis_pool.h"

namespace database {

RedisPool::RedisPool(std::size_t max_open,
                     Clock::duration wait,
                     Clock::duration idle_limit,
                     const std::atomic<std::uint64_t>* generation)
    : wait_(wait), ledger_(max_open, idle_limit, generation) {}

PoolTake RedisPool::Acquire(std::unique_ptr<RedisConn>& out) {
    auto now = Clock::now();
    auto deadline = now + wait_;
    std::unique_lock lock(mu_);
    bool timed_out = false;
    for (;;) {
        PoolTake take = ledger_.TryTake(out, now);
        // Once the wait is over, whatever freed up meanwhile still gets one last look.
        if (take != PoolTake::kNone || timed_out) return take;
        timed_out = freed_.wait_until(lock, deadline) == std::cv_status::timeout;
        now = Clock::now();
    }
}

void RedisPool::Release(std::unique_ptr<RedisConn> conn) {
    auto now = Clock::now();
    // Lives outside the locked block, so a connection the ledger gives back for closing is
    // destroyed after the mutex is free.
    std::unique_ptr<RedisConn> closing;
    {
        std::lock_guard lock(mu_);
        closing = ledger_.Put(std::move(conn), now);
    }
    freed_.notify_one();
}

}  // namespace database
