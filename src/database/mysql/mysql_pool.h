#pragma once

// A bounded pool of non-blocking connections shared by every event loop of the process.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/result.h"
#include "database/mysql/mysql_conn.h"
#include "database/mysql/types.h"

namespace database {

// A pool's state as another thread may read it at any time, for metrics: each figure is exact
// when it was written, but figures read together may come from moments a statement apart.
struct PoolFigures {
    std::size_t open = 0;                // connections made or being made
    std::size_t idle = 0;                // open and not lent
    std::size_t in_use = 0;              // lent, or being made for a request
    std::size_t waiting = 0;             // requests queued for a connection
    std::chrono::nanoseconds waited{0};  // time requests spent queued, in all
    std::uint64_t dropped = 0;           // connections given back spent: cut by either side
    std::uint64_t retried = 0;           // statements and transactions run once more

    PoolFigures& operator+=(const PoolFigures& other);
};

// At most `max_conns` connections to one server for all the given loops together, however many
// loops there are: an operator sizes it to fit the server's own limit. Connections are made on
// demand and stay open with their prepared statements; each idles on the loop that last used it,
// and moves to a loop that needs one when its own loop has none to spare. A request that finds
// none free waits in one line with those of every loop, holding no thread, and is served in
// arrival order but for a bounded allowance: a connection given back goes to a waiter of its own
// loop ahead of the first in line, which lets at most as many pass as there are loops. A
// connection that turns out spent is dropped, and its place goes to the next request, which
// makes a new one.
//
// Use it from coroutines running on the given loops only. The pool must outlive every lease and
// every coroutine waiting in it.
class MySQLPool final {
public:
    class Lease;

    MySQLPool(std::span<asio::io_context* const> loops,
              MySQLOptions options,
              std::size_t max_conns,
              std::chrono::milliseconds connect_limit = kConnectLimit);
    // Called with how long each request that had to queue waited for its connection, on the
    // request's loop. Set before any request; for a histogram of the waits.
    using WaitFn = std::function<void(std::chrono::nanoseconds)>;
    void OnWait(WaitFn fn) { on_wait_ = std::move(fn); }

    // A pool for a single loop.
    MySQLPool(asio::io_context& io,
              MySQLOptions options,
              std::size_t max_conns,
              std::chrono::milliseconds connect_limit = kConnectLimit);
    ~MySQLPool();
    MySQLPool(const MySQLPool&) = delete;
    MySQLPool& operator=(const MySQLPool&) = delete;

    // What a lease starts with. An idle connection is first looked at for a session the server
    // ended meanwhile, which costs a system call; a lease that starts with Lease::Read need not
    // look, since that read runs again on a new connection if it finds the old one gone.
    enum class FirstUse { kAny, kRead };

    // A connection of one's own, on the caller's loop, until the lease ends. Fails when no
    // connection could be made, or when the waiting coroutine was cancelled.
    asio::awaitable<common::Result<Lease>> Acquire(FirstUse first = FirstUse::kAny);

    // One read on a connection of the pool; see Lease::Read.
    asio::awaitable<common::Result<conn::Outcome>> Read(const Statement& st,
                                                        MySQLConn::Columns columns,
                                                        RowFn on_row);
    // One statement whose rows, if any, are not wanted; see Lease::Exec.
    asio::awaitable<common::Result<conn::Outcome>> Exec(const Statement& st);
    // A ping on a connection of the pool.
    asio::awaitable<common::Status> Ping();

    std::size_t open() const;  // connections made or being made
    std::size_t idle() const;
    std::size_t waiting() const;
    std::uint64_t retries() const { return retries_.load(std::memory_order_relaxed); }
    // Safe from any thread: relaxed atomics that the pool keeps up to date.
    PoolFigures Figures() const;
    // How many times a lease has given back a connection that still works, each a sign that
    // the server was answering; safe from any thread.
    std::uint64_t Returned() const { return returned_.load(std::memory_order_relaxed); }

private:
    struct Waiter;
    class Ticket;
    struct Taken;

    std::size_t loopIndex(const asio::execution_context* context) const;
    Taken take(std::size_t loop, std::shared_ptr<Waiter>& queue_as);
    asio::awaitable<common::Result<std::unique_ptr<MySQLConn>>> dial(asio::io_context& io);
    void release(std::unique_ptr<MySQLConn> conn);
    void grantLocked(std::unique_ptr<MySQLConn> conn,
                     std::shared_ptr<Waiter>& woken,
                     std::size_t loop = 0);
    void wake(const std::shared_ptr<Waiter>& w);
    void publishLocked();

    std::vector<asio::io_context*> loops_;
    MySQLOptions options_;
    std::size_t max_conns_;
    std::chrono::milliseconds connect_limit_;

    mutable std::mutex mu_;
    std::size_t places_ = 0;  // connections idle, lent, or being made; at most max_conns_
    std::size_t idle_count_ = 0;
    std::vector<std::vector<std::unique_ptr<MySQLConn>>> idle_;  // by the loop they idle on
    std::deque<std::shared_ptr<Waiter>> waiters_;                // first come, first served

    std::atomic<std::uint64_t> retries_{0};
    // Copies of the above for readers that take no lock; relaxed order suffices, since no reader
    // acts on one figure together with another.
    std::atomic<std::size_t> open_seen_{0};
    std::atomic<std::size_t> idle_seen_{0};
    std::atomic<std::size_t> waiting_seen_{0};
    std::atomic<std::int64_t> waited_ns_{0};
    std::atomic<std::uint64_t> returned_{0};
    std::atomic<std::uint64_t> dropped_{0};
    WaitFn on_wait_;
};

// A connection lent by the pool; it goes back when the lease ends, or is dropped if spent.
class MySQLPool::Lease final {
public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    MySQLConn& conn() { return *conn_; }
    // Ends the loan with the connection closed instead of returned, for one left in a state
    // that no other request may inherit (a transaction that could not be ended).
    void Drop() { conn_.reset(); }

    // A statement that reads and changes nothing, so it can safely run twice: when the
    // connection had sat idle in the pool, this is the first statement on the lease, and it
    // fails because the server had already ended the session, it runs once more on a new
    // connection.
    asio::awaitable<common::Result<conn::Outcome>> Read(const Statement& st,
                                                        MySQLConn::Columns columns,
                                                        RowFn on_row);
    // Any statement, never run twice: a write that was lost with its connection may still have
    // been done.
    asio::awaitable<common::Result<conn::Outcome>> Exec(const Statement& st);

private:
    friend class MySQLPool;
    Lease(MySQLPool* pool, std::unique_ptr<MySQLConn> conn, bool reused)
        : pool_(pool), conn_(std::move(conn)), unproven_(reused) {}

    MySQLPool* pool_;
    std::unique_ptr<MySQLConn> conn_;  // null only while a replacement is being made
    bool unproven_;  // an idle connection on which nothing has run yet in this lease
};

}  // namespace database
