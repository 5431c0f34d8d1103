#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "database/redis/pool_ledger.h"
#include "database/redis/redis_conn.h"

namespace database {

// Bounds the number of open connections and keeps the idle ones for reuse. Connections are
// opened by the caller on demand, in a slot the pool has granted, so no dial happens under the
// pool's lock.
class RedisPool final {
public:
    using Clock = std::chrono::steady_clock;

    // `generation`: as for PoolLedger.
    RedisPool(std::size_t max_open,
              Clock::duration wait,
              Clock::duration idle_limit,
              const std::atomic<std::uint64_t>* generation = nullptr);

    // kIdle puts a ready connection in `out`; kNewSlot grants the right to open one; kNone
    // means none became free within the wait.
    PoolTake Acquire(std::unique_ptr<RedisConn>& out);
    // Returns a connection, or a granted slot when `conn` is empty. A broken one is closed.
    void Release(std::unique_ptr<RedisConn> conn);
    // A network failure makes every idle connection suspect: the server may have gone away.
    void NoteFailure() { ledger_.NoteFailure(); }

private:
    const Clock::duration wait_;
    std::mutex mu_;
    std::condition_variable freed_;
    PoolLedger<RedisConn> ledger_;  // guarded by mu_, but for NoteFailure
};

}  // namespace database
