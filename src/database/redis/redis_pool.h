#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "database/redis/redis_conn.h"

namespace database {

// Bounds the number of open connections and keeps the idle ones for reuse. Connections are
// opened by the caller on demand, in a slot the pool has granted, so no dial happens under the
// pool's lock.
class RedisPool final {
public:
    using Clock = std::chrono::steady_clock;

    RedisPool(std::size_t max_open, Clock::duration wait, Clock::duration idle_limit);

    enum class Take { kIdle, kNewSlot, kTimeout };
    // kIdle puts a ready connection in `out`; kNewSlot grants the right to open one; kTimeout
    // means none became free within the wait.
    Take Acquire(std::unique_ptr<RedisConn>& out);
    // Returns a connection, or a granted slot when `conn` is empty. A broken one is closed.
    void Release(std::unique_ptr<RedisConn> conn);
    // A network failure makes every idle connection suspect: the server may have gone away.
    void NoteFailure() { failures_.fetch_add(1, std::memory_order_relaxed); }

private:
    struct Idle {
        std::unique_ptr<RedisConn> conn;
        Clock::time_point since;
        std::uint64_t failures;  // the failure count when it went idle
    };
    bool usable(const Idle& idle, Clock::time_point now) const;

    const std::size_t max_open_;
    const Clock::duration wait_;
    const Clock::duration idle_limit_;
    std::mutex mu_;
    std::condition_variable freed_;
    std::deque<Idle> idle_;  // most recently used at the back
    std::size_t open_ = 0;   // idle, in use, or being opened
    std::atomic<std::uint64_t> failures_{0};
};

}  // namespace database
