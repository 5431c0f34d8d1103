#include "database/mysql/async_pool.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "common/asio_timer.h"

namespace database {
namespace {

// The session was gone before the statement reached it, so the statement did not run.
bool goneBeforeRunning(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == ER_CONNECTION_KILLED;
}

common::Error noConnection() { return common::MakeError("no database connection"); }

}  // namespace

// A request waiting for a place. It sits in the queue until a place is handed to it, with or
// without an open connection, and its timer is cancelled to wake it.
struct AsyncPool::Waiter {
    explicit Waiter(AsyncPool& p) : pool(&p), wake(p.io_) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    ~Waiter() {
        if (queued) {
            pool->waiters_.erase(std::find(pool->waiters_.begin(), pool->waiters_.end(), this));
            pool->publish();
        } else if (granted) {
            // Its coroutine ended before it could take what it was given: pass it on.
            pool->release(std::move(conn));
        }
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    AsyncPool* pool;
    asio::steady_timer wake;
    bool queued = true;
    bool granted = false;
    std::unique_ptr<AsyncConn> conn;
};

AsyncPool::AsyncPool(asio::io_context& io,
                     MySQLOptions options,
                     std::size_t max_conns,
                     std::chrono::milliseconds connect_limit)
    : io_(io),
      options_(std::move(options)),
      max_conns_(std::max<std::size_t>(max_conns, 1)),
      connect_limit_(connect_limit) {}

AsyncPool::~AsyncPool() {
    // Waiters left behind by a loop that stopped early wake to a failure, not to this pool.
    for (Waiter* w : waiters_) {
        w->queued = false;
        common::CancelTimer(w->wake);
    }
    waiters_.clear();
    idle_.clear();
}

PoolFigures& PoolFigures::operator+=(const PoolFigures& other) {
    open += other.open;
    idle += other.idle;
    in_use += other.in_use;
    waiting += other.waiting;
    waited += other.waited;
    return *this;
}

PoolFigures AsyncPool::Figures() const {
    PoolFigures f;
    f.open = open_seen_.load(std::memory_order_relaxed);
    f.idle = idle_seen_.load(std::memory_order_relaxed);
    // Read apart from `open`, `idle` may be a moment newer; a count below zero means none.
    f.in_use = f.open > f.idle ? f.open - f.idle : 0;
    f.waiting = waiting_seen_.load(std::memory_order_relaxed);
    f.waited = std::chrono::nanoseconds(waited_ns_.load(std::memory_order_relaxed));
    return f;
}

void AsyncPool::publish() {
    open_seen_.store(places_, std::memory_order_relaxed);
    idle_seen_.store(idle_.size(), std::memory_order_relaxed);
    waiting_seen_.store(waiters_.size(), std::memory_order_relaxed);
}

asio::awaitable<common::Result<AsyncPool::Lease>> AsyncPool::Acquire() {
    std::unique_ptr<AsyncConn> conn;
    bool sat_idle = false;
    if (waiters_.empty() && !idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        sat_idle = true;
    } else if (waiters_.empty() && places_ < max_conns_) {
        ++places_;
    } else {
        Waiter w(*this);
        waiters_.push_back(&w);
        publish();
        const auto since = std::chrono::steady_clock::now();
        asio::error_code ec;
        co_await w.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        waited_ns_.fetch_add((std::chrono::steady_clock::now() - since).count(),
                             std::memory_order_relaxed);
        if (!w.granted)
            co_return common::MakeError("cancelled while waiting for a database connection");
        w.granted = false;
        conn = std::move(w.conn);
    }
    publish();
    // From here the lease holds the place: however this ends, the place is passed on.
    Lease lease(this, std::move(conn), true);
    // Only a connection that sat idle may have been ended by the server meanwhile; one handed
    // straight over from the request before was in use a moment ago, and should the server have
    // ended it since, the lease's first read still runs again on a new one.
    if (lease.conn_ && sat_idle && !lease.conn_->LooksAlive()) lease.conn_.reset();
    if (!lease.conn_) {
        lease.unproven_ = false;
        auto made = co_await dial();
        if (!made.ok()) co_return std::move(made).error();
        lease.conn_ = std::move(*made);
    }
    co_return std::move(lease);
}

asio::awaitable<common::Result<conn::Outcome>> AsyncPool::Read(const Statement& st,
                                                               AsyncConn::Columns columns,
                                                               DB::RowFn on_row) {
    auto lease = co_await Acquire();
    if (!lease.ok()) co_return std::move(lease).error();
    co_return co_await lease->Read(st, columns, on_row);
}

asio::awaitable<common::Result<conn::Outcome>> AsyncPool::Exec(const Statement& st) {
    auto lease = co_await Acquire();
    if (!lease.ok()) co_return std::move(lease).error();
    co_return co_await lease->Exec(st);
}

asio::awaitable<common::Result<std::unique_ptr<AsyncConn>>> AsyncPool::dial() {
    co_return co_await AsyncConn::Connect(io_, options_, connect_limit_);
}

// A connection comes back from a lease: to the first waiter, to the idle ones, or, when spent,
// out of the pool with its place passed on.
void AsyncPool::release(std::unique_ptr<AsyncConn> conn) {
    if (!conn || conn->broken()) {
        conn.reset();
        freePlace();
        return;
    }
    if (waiters_.empty()) {
        idle_.push_back(std::move(conn));
    } else {
        grant(std::move(conn));
    }
    publish();
}

// A place without a connection: the first waiter makes one in it, so that a failed connect wakes
// the next request instead of leaving it waiting for a connection that will never come back.
void AsyncPool::freePlace() {
    if (waiters_.empty()) {
        --places_;
    } else {
        grant(nullptr);
    }
    publish();
}

// The first waiter gets the place: with `conn`, or, without one, the right to make one in it.
void AsyncPool::grant(std::unique_ptr<AsyncConn> conn) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->queued = false;
    w->granted = true;
    w->conn = std::move(conn);
    common::CancelTimer(w->wake);
}

AsyncPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      unproven_(other.unproven_) {}

AsyncPool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->release(std::move(conn_));
}

asio::awaitable<common::Result<conn::Outcome>> AsyncPool::Lease::Read(const Statement& st,
                                                                      AsyncConn::Columns columns,
                                                                      DB::RowFn on_row) {
    if (!conn_) co_return noConnection();
    bool unproven = std::exchange(unproven_, false);
    std::uint64_t delivered = 0;
    auto counting = [&](const Row& row) {
        ++delivered;
        on_row(row);
    };
    DB::RowFn counted(counting);
    auto r = co_await conn_->Run(st, columns, &counted);
    if (r.ok() || !unproven || delivered > 0 || !goneBeforeRunning(conn_->LastErrno())) {
        co_return r;
    }
    // The server ended the session while it sat idle, and the statement never ran.
    ++pool_->retries_;
    conn_.reset();
    auto made = co_await pool_->dial();
    if (!made.ok()) co_return std::move(made).error();
    conn_ = std::move(*made);
    co_return co_await conn_->Run(st, columns, &counted);
}

asio::awaitable<common::Result<conn::Outcome>> AsyncPool::Lease::Exec(const Statement& st) {
    if (!conn_) co_return noConnection();
    unproven_ = false;
    co_return co_await conn_->Run(st, {}, nullptr);
}

}  // namespace database
