#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/redis/pool_ledger.h"
#include "database/redis/redis_conn.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_pipe.h"
#include "database/redis/redis_target.h"
#include "database/redis/retry_rules.h"
#include "database/resp/resp.h"

namespace database {

// How busy a pool is; `open` counts the idle ones, those in use, and those being opened. The
// rest add up since the pool began, over every client that shares it.
struct RedisPoolFigures {
    std::size_t open = 0;
    std::size_t idle = 0;
    std::size_t waiting = 0;
    std::chrono::nanoseconds waited{0};  // time callers spent queued for a connection, in all
    std::uint64_t retried = 0;           // tries of a command after its first
    std::uint64_t timed_out = 0;         // tries whose read, write or connect ran out of time
    std::uint64_t cut = 0;               // connections closed failed, or found closed by the server
};

// The connections of the given event loops together: at most `max_open` however many loops
// share them, idle ones reused while they are fresh. A caller takes one idle on its own loop
// first, else opens one while there is room, else takes one idle on another loop, which moves to
// its own. When all are in use it waits in one line with the callers of every loop, suspended,
// holding no thread, and is served in the order it came. Use it from coroutines of those loops.
class RedisPool final {
public:
    using Clock = std::chrono::steady_clock;

    RedisPool(std::span<asio::io_context* const> loops,
              std::size_t max_open,
              Clock::duration wait,
              Clock::duration idle_limit,
              const std::atomic<std::uint64_t>* generation = nullptr);
    // Once no loop runs any more.
    ~RedisPool();
    RedisPool(const RedisPool&) = delete;
    RedisPool& operator=(const RedisPool&) = delete;

    // kIdle puts a ready connection of the caller's loop in `out`; kNewSlot grants the right to
    // open one; kNone means none became free within the wait.
    asio::awaitable<PoolTake> Acquire(std::unique_ptr<RedisConn>& out);
    // Returns a connection, or a granted slot when `conn` is empty, handing it straight to the
    // first waiter. A broken one is closed. From the loop that drives `conn`.
    void Release(std::unique_ptr<RedisConn> conn);
    void NoteFailure() { ledger_.NoteFailure(); }

    // Called with how long each caller that had to queue waited, on the caller's loop; and
    // with what each failed try of a command met, on the loop that ran it. Set both before
    // any command, for the metrics; commands that succeed call neither.
    using WaitFn = std::function<void(std::chrono::nanoseconds)>;
    void OnWait(WaitFn fn) { on_wait_ = std::move(fn); }
    using FailureFn = std::function<void(RedisFailure)>;
    void OnFailure(FailureFn fn) { on_failure_ = std::move(fn); }
    // Counts a try that failed with `error`, and the next try when `again`.
    void CountFailedTry(const common::Error& error, bool again);

    std::size_t Open() const;
    std::size_t Idle() const;
    std::size_t Waiting() const;
    // The same three for readers that take no lock: each figure exact on its own, not all three
    // one snapshot.
    RedisPoolFigures Figures() const;

private:
    struct Waiter;
    class Ticket;

    std::size_t loopOf(const asio::any_io_executor& executor) const;
    void adopt(std::unique_ptr<RedisConn>& conn, const asio::any_io_executor& executor);
    void publishLocked();

    std::vector<asio::io_context*> loops_;
    const Clock::duration wait_;
    mutable std::mutex mu_;
    PoolLedger<RedisConn> ledger_;                // guarded by mu_, but for NoteFailure
    std::list<std::shared_ptr<Waiter>> waiters_;  // not handed anything yet, in the order they came
    std::atomic<std::size_t> open_seen_{0};
    std::atomic<std::size_t> idle_seen_{0};
    std::atomic<std::size_t> waiting_seen_{0};
    std::atomic<std::uint64_t> cut_seen_{0};
    std::atomic<std::int64_t> waited_ns_{0};
    std::atomic<std::uint64_t> retried_{0};
    std::atomic<std::uint64_t> timed_out_{0};
    WaitFn on_wait_;
    FailureFn on_failure_;
};

// A Redis client for the coroutines of one event loop. Each command borrows a pooled connection
// for its duration; connections are opened on demand and greet the server with HELLO 3 first.
// Commands that fail for reasons a new attempt may cure are sent again, a few times. Every wait
// suspends the caller, never its thread. Each operation takes what it needs of its arguments at
// the call, so they need not outlive it. Use it from its loop only; destroy it on that loop once
// its commands are over, before the io_context.
class RedisClient final {
public:
    // A client of `loop` over `pool`, which the clients of other loops may share, as they may
    // `target`; `pool` outlives the client.
    RedisClient(asio::io_context& loop, std::shared_ptr<RedisTarget> target, RedisPool& pool);
    // A client with a pool of `max_open` connections of its own.
    RedisClient(asio::io_context& loop, std::shared_ptr<RedisTarget> target, std::size_t max_open);
    // The only client of its server: all the connections the options allow.
    RedisClient(asio::io_context& loop, const RedisOptions& options);
    // A client of a shared `target` with a pool of its own, that waits, retries and holds
    // connections as `limits` says (its time-outs, pool size and retries) rather than as the
    // target's options do; the server, its credentials and its Sentinels stay the target's.
    RedisClient(asio::io_context& loop,
                std::shared_ptr<RedisTarget> target,
                const RedisOptions& limits);

    // Sends one command (lower-case word first) and returns its reply; an error reply from the
    // server comes back as an error whose message is the server's text.
    asio::awaitable<common::Result<RespValue>> Do(std::span<const std::string_view> args);
    asio::awaitable<common::Result<RespValue>> Do(std::initializer_list<std::string_view> args) {
        return Do(std::span<const std::string_view>(args.begin(), args.size()));
    }

    asio::awaitable<common::Status> Ping();
    // SET with "ex" seconds; a ttl of zero or less stores the value without expiry.
    asio::awaitable<common::Status> Set(std::string_view key,
                                        std::string_view value,
                                        std::chrono::seconds ttl);
    // The stored text, or nullopt when the key does not exist.
    asio::awaitable<common::Result<std::optional<std::string>>> Get(std::string_view key);
    // The number of keys removed.
    asio::awaitable<common::Result<std::int64_t>> Del(std::string_view key);
    // Del for a removal that must outlive a failover, such as a session's revocation: with
    // Sentinels, which means replicas, it also waits until one replica has it, at most
    // kReplicaWait, and fails when none confirmed it, since a removal that only the primary holds
    // is undone should the primary fail over then. Both go on a connection taken for them alone,
    // as the wait holds its connection until a replica answers. Without Sentinels it is Del.
    asio::awaitable<common::Result<std::int64_t>> DelReplicated(std::string_view key);
    static constexpr std::chrono::milliseconds kReplicaWait{1000};
    // Removes the key only while it holds exactly `value`, in one step on the server; the
    // number of keys removed.
    asio::awaitable<common::Result<std::int64_t>> DelIfEqual(std::string_view key,
                                                             std::string_view value);

    const RedisPool& pool() const { return pool_; }

private:
    // With `replicated`, the command is followed by a wait for a replica, as DelReplicated says.
    asio::awaitable<common::Result<RespValue>> run(std::string command, bool replicated = false);
    asio::awaitable<common::Result<RespValue>> attempt(const std::string& command, bool& retriable);
    // A connection of the pool for one caller alone, opened if need be; null with the failure.
    asio::awaitable<common::Result<std::unique_ptr<RedisConn>>> takeOwn(bool& retriable);
    asio::awaitable<common::Result<RespValue>> attemptReplicated(const std::string& command,
                                                                 bool& retriable);
    // The command on `conn` alone, which then goes back to the pool.
    asio::awaitable<common::Result<RespValue>> alone(std::unique_ptr<RedisConn> conn,
                                                     const std::string& command,
                                                     bool& retriable);
    // After a command on a connection of its own: a failure of the connection itself may be
    // cured by a new try and is told to the pool and the target; the connection then goes back,
    // or out when it broke.
    void giveBack(std::unique_ptr<RedisConn> conn,
                  const common::Result<RespValue>& reply,
                  bool& retriable);
    asio::awaitable<common::Result<std::unique_ptr<RedisConn>>> open(bool& retriable);
    asio::awaitable<common::Status> handshake(RedisConn& conn);
    // With Sentinels: whether the server of a new connection really is the primary.
    asio::awaitable<common::Status> checkRole(RedisConn& conn, const HostPort& where);

    asio::any_io_executor executor_;
    std::shared_ptr<RedisTarget> target_;
    const RedisOptions options_;           // the time limits and retries it keeps to
    std::unique_ptr<RedisPool> own_pool_;  // when it has a pool of its own
    RedisPool& pool_;
    RedisPipe pipe_;  // last: it gives its connection back to the pool
};

}  // namespace database
