#include "database/mysql/mysql_pool.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "common/asio_timer.h"
#include "common/per_loop.h"

namespace database {
namespace {

// The session was gone before the statement reached it, so the statement did not run.
bool goneBeforeRunning(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == ER_CONNECTION_KILLED;
}

common::Error noConnection() { return common::MakeError("no database connection"); }

}  // namespace

// A request waiting for a place, shared between its coroutine and whichever loop hands it one.
// Its timer is touched only on its own loop: a grant from another loop posts the wake-up there.
struct MySQLPool::Waiter {
    Waiter(MySQLPool& p, asio::io_context& io, std::size_t on_loop)
        : pool(&p), wake(io), loop(on_loop) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    MySQLPool* pool;  // null once the pool is gone, which happens only while no loop runs
    asio::steady_timer wake;
    const std::size_t loop;
    // Guarded by the pool's lock.
    std::size_t overtaken = 0;  // by later requests of the loop a connection came back on
    bool queued = true;
    bool granted = false;
    std::unique_ptr<MySQLConn> conn;  // with `granted`: the connection, or none to make one
};

// What a request got without waiting: a connection, a place to make one in, or a queue entry.
struct MySQLPool::Taken {
    enum class Kind { kIdle, kPlace, kQueued };
    Kind kind = Kind::kQueued;
    std::unique_ptr<MySQLConn> conn;
};

// A queued request's hold on its entry, in its coroutine frame: however the frame ends, the
// entry leaves the queue, and a place handed to it and never taken is passed on.
class MySQLPool::Ticket final {
public:
    explicit Ticket(std::shared_ptr<Waiter> w) : w_(std::move(w)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
        MySQLPool* pool = w_->pool;
        if (pool == nullptr) return;
        std::unique_ptr<MySQLConn> unclaimed;
        {
            std::lock_guard lock(pool->mu_);
            if (w_->queued) {
                pool->waiters_.erase(std::find(pool->waiters_.begin(), pool->waiters_.end(), w_));
                w_->queued = false;
                pool->publishLocked();
                return;
            }
            if (!w_->granted) return;
            w_->granted = false;
            unclaimed = std::move(w_->conn);
        }
        pool->release(std::move(unclaimed));
    }

    // What the wait brought: false when nothing was handed over (the wait was cancelled).
    bool Claim(std::unique_ptr<MySQLConn>& out) {
        MySQLPool* pool = w_->pool;
        if (pool == nullptr) return false;
        std::lock_guard lock(pool->mu_);
        if (!w_->granted) return false;
        w_->granted = false;
        out = std::move(w_->conn);
        return true;
    }

private:
    std::shared_ptr<Waiter> w_;
};

MySQLPool::MySQLPool(std::span<asio::io_context* const> loops,
                     MySQLOptions options,
                     std::size_t max_conns,
                     std::chrono::milliseconds connect_limit)
    : loops_(loops.begin(), loops.end()),
      options_(std::move(options)),
      max_conns_(std::max<std::size_t>(max_conns, 1)),
      connect_limit_(connect_limit),
      idle_(loops_.size()) {}

MySQLPool::MySQLPool(asio::io_context& io,
                     MySQLOptions options,
                     std::size_t max_conns,
                     std::chrono::milliseconds connect_limit)
    : MySQLPool(std::span<asio::io_context* const>(std::array<asio::io_context*, 1>{&io}),
                std::move(options),
                max_conns,
                connect_limit) {}

MySQLPool::~MySQLPool() {
    // No loop runs any more. Waiters left behind by a loop that stopped early wake to a failure,
    // not to this pool.
    for (const std::shared_ptr<Waiter>& w : waiters_) {
        w->queued = false;
        w->pool = nullptr;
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
    dropped += other.dropped;
    retried += other.retried;
    return *this;
}

std::size_t MySQLPool::open() const {
    std::lock_guard lock(mu_);
    return places_;
}

std::size_t MySQLPool::idle() const {
    std::lock_guard lock(mu_);
    return idle_count_;
}

std::size_t MySQLPool::waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

PoolFigures MySQLPool::Figures() const {
    PoolFigures f;
    f.open = open_seen_.load(std::memory_order_relaxed);
    f.idle = idle_seen_.load(std::memory_order_relaxed);
    // Read apart from `open`, `idle` may be a moment newer; a count below zero means none.
    f.in_use = f.open > f.idle ? f.open - f.idle : 0;
    f.waiting = waiting_seen_.load(std::memory_order_relaxed);
    f.waited = std::chrono::nanoseconds(waited_ns_.load(std::memory_order_relaxed));
    f.dropped = dropped_.load(std::memory_order_relaxed);
    f.retried = retries_.load(std::memory_order_relaxed);
    return f;
}

void MySQLPool::publishLocked() {
    open_seen_.store(places_, std::memory_order_relaxed);
    idle_seen_.store(idle_count_, std::memory_order_relaxed);
    waiting_seen_.store(waiters_.size(), std::memory_order_relaxed);
}

std::size_t MySQLPool::loopIndex(const asio::execution_context* context) const {
    return common::LoopIndex(loops_, context);
}

// Without waiting: a connection idle on this loop, else a new place while there is room, else
// a connection idle on another loop, which then moves here; only when none of these is left, or
// others already wait, does the request queue behind them.
MySQLPool::Taken MySQLPool::take(std::size_t loop, std::shared_ptr<Waiter>& queue_as) {
    std::lock_guard lock(mu_);
    Taken t;
    if (waiters_.empty()) {
        if (!idle_[loop].empty()) {
            t.kind = Taken::Kind::kIdle;
        } else if (places_ < max_conns_) {
            ++places_;
            t.kind = Taken::Kind::kPlace;
        } else {
            for (std::size_t step = 1; step < loops_.size(); ++step) {
                std::size_t other = (loop + step) % loops_.size();
                if (idle_[other].empty()) continue;
                t.kind = Taken::Kind::kIdle;
                loop = other;
                break;
            }
        }
        if (t.kind == Taken::Kind::kIdle) {
            t.conn = std::move(idle_[loop].back());
            idle_[loop].pop_back();
            --idle_count_;
        }
    }
    if (t.kind == Taken::Kind::kQueued) {
        queue_as = std::make_shared<Waiter>(*this, *loops_[loop], loop);
        waiters_.push_back(queue_as);
    }
    publishLocked();
    return t;
}

asio::awaitable<common::Result<MySQLPool::Lease>> MySQLPool::Acquire(FirstUse first) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::size_t loop = loopIndex(&asio::query(executor, asio::execution::context));
    asio::io_context& io = *loops_[loop];
    std::shared_ptr<Waiter> waiter;
    Taken got = take(loop, waiter);
    std::unique_ptr<MySQLConn> conn = std::move(got.conn);
    if (got.kind == Taken::Kind::kQueued) {
        Ticket ticket(waiter);
        const auto since = std::chrono::steady_clock::now();
        asio::error_code ec;
        co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const std::chrono::nanoseconds waited = std::chrono::steady_clock::now() - since;
        waited_ns_.fetch_add(waited.count(), std::memory_order_relaxed);
        if (on_wait_) on_wait_(waited);
        if (!ticket.Claim(conn)) {
            co_return common::MakeError("cancelled while waiting for a database connection");
        }
    }
    // From here the lease holds the place: however this ends, the place is passed on.
    Lease lease(this, std::move(conn), true);
    if (lease.conn_ && &lease.conn_->Loop() != &io) lease.conn_->MoveTo(io);
    // Only a connection that sat idle may have been ended by the server meanwhile; one handed
    // straight over from the request before was in use a moment ago, and should the server have
    // ended it since, the lease's first read still runs again on a new one.
    if (lease.conn_ && got.kind == Taken::Kind::kIdle && first == FirstUse::kAny &&
        !lease.conn_->LooksAlive()) {
        lease.conn_.reset();
    }
    if (!lease.conn_) {
        lease.unproven_ = false;
        auto made = co_await dial(io);
        if (!made.ok()) co_return std::move(made).error();
        lease.conn_ = std::move(*made);
    }
    co_return std::move(lease);
}

asio::awaitable<common::Result<conn::Outcome>> MySQLPool::Read(const Statement& st,
                                                               MySQLConn::Columns columns,
                                                               RowFn on_row) {
    auto lease = co_await Acquire(FirstUse::kRead);
    if (!lease.ok()) co_return std::move(lease).error();
    co_return co_await lease->Read(st, columns, on_row);
}

asio::awaitable<common::Result<conn::Outcome>> MySQLPool::Exec(const Statement& st) {
    auto lease = co_await Acquire();
    if (!lease.ok()) co_return std::move(lease).error();
    co_return co_await lease->Exec(st);
}

asio::awaitable<common::Status> MySQLPool::Ping() {
    auto lease = co_await Acquire();
    if (!lease.ok()) co_return std::move(lease).error();
    co_return co_await lease->conn().Ping();
}

asio::awaitable<common::Result<std::unique_ptr<MySQLConn>>> MySQLPool::dial(asio::io_context& io) {
    co_return co_await MySQLConn::Connect(io, options_, connect_limit_);
}

// A connection comes back from a lease: to the first waiter, wherever it waits, to the idle ones
// of its loop, or, when spent, out of the pool with its place passed on. A spent connection is
// closed outside the lock, and waiters on other loops are woken on their own loops.
void MySQLPool::release(std::unique_ptr<MySQLConn> conn) {
    std::unique_ptr<MySQLConn> closing;
    std::shared_ptr<Waiter> woken;
    {
        std::lock_guard lock(mu_);
        if (!conn || conn->broken()) {
            if (conn) dropped_.fetch_add(1, std::memory_order_relaxed);
            closing = std::move(conn);
            // The first waiter makes a connection in the place, so that a failed connect wakes
            // the next request instead of leaving it waiting for one that never comes back.
            if (waiters_.empty()) {
                --places_;
            } else {
                grantLocked(nullptr, woken);
            }
        } else {
            returned_.fetch_add(1, std::memory_order_relaxed);
            const std::size_t loop = loopIndex(&conn->Loop());
            if (waiters_.empty()) {
                idle_[loop].push_back(std::move(conn));
                ++idle_count_;
            } else {
                grantLocked(std::move(conn), woken, loop);
            }
        }
        publishLocked();
    }
    closing.reset();
    if (woken) wake(woken);
}

// The first waiter gets the place: with `conn`, or, without one, the right to make one in it.
// A connection that came back on a loop goes to the first waiter of that loop instead, if there
// is one, so that it need not move and its next statement leaves at once; but the first waiter
// lets at most as many later requests pass it as there are loops, so no request waits much
// longer than its turn.
void MySQLPool::grantLocked(std::unique_ptr<MySQLConn> conn,
                            std::shared_ptr<Waiter>& woken,
                            std::size_t loop) {
    auto next = waiters_.begin();
    if (conn && waiters_.front()->loop != loop && waiters_.front()->overtaken < loops_.size()) {
        // Near the front only: a long line is not searched under the lock.
        auto window = waiters_.begin() +
                      static_cast<std::ptrdiff_t>(std::min(waiters_.size(), 2 * loops_.size()));
        auto mine = std::find_if(waiters_.begin(), window,
                                 [loop](const auto& w) { return w->loop == loop; });
        if (mine != window) {
            ++waiters_.front()->overtaken;
            next = mine;
        }
    }
    std::shared_ptr<Waiter> w = std::move(*next);
    waiters_.erase(next);
    w->queued = false;
    w->granted = true;
    w->conn = std::move(conn);
    woken = std::move(w);
}

// On the waiter's own loop the wake-up is at once; another loop's timer is touched only there.
void MySQLPool::wake(const std::shared_ptr<Waiter>& w) {
    if (loops_[w->loop]->get_executor().running_in_this_thread()) {
        common::CancelTimer(w->wake);
        return;
    }
    asio::post(w->wake.get_executor(), [w] { common::CancelTimer(w->wake); });
}

MySQLPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      unproven_(other.unproven_) {}

MySQLPool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->release(std::move(conn_));
}

asio::awaitable<common::Result<conn::Outcome>> MySQLPool::Lease::Read(const Statement& st,
                                                                      MySQLConn::Columns columns,
                                                                      RowFn on_row) {
    if (!conn_) co_return noConnection();
    bool unproven = std::exchange(unproven_, false);
    std::uint64_t delivered = 0;
    auto counting = [&](const Row& row) {
        ++delivered;
        on_row(row);
    };
    RowFn counted(counting);
    auto r = co_await conn_->Run(st, columns, &counted);
    if (r.ok() || !unproven || delivered > 0 || !goneBeforeRunning(conn_->LastErrno())) {
        co_return r;
    }
    // The server ended the session while it sat idle, and the statement never ran.
    pool_->retries_.fetch_add(1, std::memory_order_relaxed);
    asio::io_context& io = conn_->Loop();
    conn_.reset();
    auto made = co_await pool_->dial(io);
    if (!made.ok()) co_return std::move(made).error();
    conn_ = std::move(*made);
    co_return co_await conn_->Run(st, columns, &counted);
}

asio::awaitable<common::Result<conn::Outcome>> MySQLPool::Lease::Exec(const Statement& st) {
    if (!conn_) co_return noConnection();
    unproven_ = false;
    co_return co_await conn_->Run(st, {}, nullptr);
}

}  // namespace database
