#include "database/mysql/db.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "database/mysql/mysql_binding.h"
#include "database/mysql/statement_trace.h"

// GCC 12 miscompiles a co_await inside && or ||, so every await here stands in a statement of its
// own.

namespace database {
namespace {

constexpr std::string_view kBegin = "START TRANSACTION";

// ER_LOCK_DEADLOCK: the server rolled the whole transaction back, either to break a lock cycle or,
// on a Galera cluster, because another node committed a conflicting write first. Running the
// transaction again is the server's own advice, and the retry reads the winner's rows.
constexpr unsigned kDeadlock = 1213;
constexpr int kDeadlockRetries = 3;

// A random pause, so that transactions that collided once do not collide again in step. Waits on
// a timer: the loop serves other requests meanwhile. False when the wait was cancelled.
asio::awaitable<bool> pauseBeforeRetry() {
    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int> ms(5, 50);
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(ms(random)));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Whether a transaction that failed runs again: only after a deadlock, at most kDeadlockRetries
// times, and only once the pause before it has passed.
asio::awaitable<bool> runAgain(bool deadlock, int retries) {
    if (!deadlock || retries == kDeadlockRetries) co_return false;
    co_return co_await pauseBeforeRetry();
}

common::Result<std::uint64_t> rowsOf(common::Result<conn::Outcome> r) {
    if (!r.ok()) return std::move(r).error();
    return r->rows;
}

common::Result<WriteResult> writtenBy(common::Result<conn::Outcome> r) {
    if (!r.ok()) return std::move(r).error();
    return trace::ReturnedKey().Of(*r, false);
}

asio::awaitable<common::Result<WriteResult>> runWrite(MySQLPool::Lease& lease,
                                                      const Statement& st,
                                                      bool returning_id) {
    trace::ReturnedKey key;
    RowFn on_row(key);
    auto r =
        co_await lease.conn().Run(st, key.Columns(returning_id), returning_id ? &on_row : nullptr);
    if (!r.ok()) co_return std::move(r).error();
    co_return key.Of(*r, returning_id);
}

// START TRANSACTION is the first statement on its lease and changes nothing, so it goes out as a
// read: on a connection whose session the server ended while it sat idle, it runs again on a new
// one instead of failing the request.
asio::awaitable<common::Result<WriteResult>> begin(MySQLPool::Lease& lease) {
    auto ignore = [](const Row&) {};
    co_return writtenBy(co_await lease.Read({kBegin}, {}, ignore));
}

asio::awaitable<common::Result<WriteResult>> acquireAndBegin(
    MySQLPool& pool, std::optional<MySQLPool::Lease>& lease) {
    auto acquired = co_await pool.Acquire(MySQLPool::FirstUse::kRead);
    if (!acquired.ok()) co_return std::move(acquired).error();
    lease.emplace(std::move(*acquired));
    co_return co_await begin(*lease);
}

// A transaction under way on a lease. A connection whose transaction was not ended must not serve
// anyone else, so unless COMMIT or ROLLBACK went through, the connection is closed, which makes the
// server roll back; that covers a coroutine cancelled or destroyed while its body waited.
class OpenTx final {
public:
    explicit OpenTx(MySQLPool::Lease& lease) : lease_(lease) {}
    ~OpenTx() {
        if (!ended_) lease_.Drop();
    }
    OpenTx(const OpenTx&) = delete;
    OpenTx& operator=(const OpenTx&) = delete;

    void Ended() { ended_ = true; }
    asio::awaitable<void> Rollback() {
        auto r = co_await lease_.conn().Run({"ROLLBACK"});
        if (r.ok()) ended_ = true;
    }

private:
    MySQLPool::Lease& lease_;
    bool ended_ = false;
};

// Where a write's entries go in the statement log.
struct Entry {
    const StatementLog& log;
    const std::source_location& where;
};

// One attempt of a write: START TRANSACTION, `st`, then COMMIT, or ROLLBACK after a failure; one
// entry in the statement log, covering the whole transaction. With `otherwise`, a statement that
// found no row is followed in the same transaction by the one that `otherwise` plans, which
// then takes the rest of the time and the result: so the update's lock on the row it looked at
// holds until the follow-up is committed. Sets `deadlock` when a statement or COMMIT failed with
// ER_LOCK_DEADLOCK.
asio::awaitable<common::Result<WriteResult>> writeOnce(MySQLPool& pool,
                                                       Entry entry,
                                                       const Statement& st,
                                                       bool returning_id,
                                                       const DB::Otherwise* otherwise,
                                                       bool& deadlock) {
    auto start = trace::Clock::now();
    Statement current = st;
    // Every way out logs the statement that ran last, from the moment it began.
    auto logged = [&](common::Result<WriteResult> r) {
        return trace::Write(entry.log, current, entry.where, start, std::move(r));
    };
    std::optional<MySQLPool::Lease> lease;
    auto begun = co_await acquireAndBegin(pool, lease);
    if (!begun.ok()) co_return logged(std::move(begun));
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set, as the transaction began
    MySQLPool::Lease& held = *lease;
    OpenTx open(held);
    auto r = co_await runWrite(held, current, returning_id);
    if (r.ok() && r->matched == 0 && otherwise != nullptr) {
        (void)logged(r);
        current = (*otherwise)();
        start = trace::Clock::now();
        r = co_await runWrite(held, current, false);
    }
    if (!r.ok()) {
        deadlock = held.conn().LastErrno() == kDeadlock;
        co_await open.Rollback();
        co_return logged(std::move(r));
    }
    auto commit = co_await runWrite(held, {"COMMIT"}, false);
    if (!commit.ok()) {
        deadlock = held.conn().LastErrno() == kDeadlock;
        co_return logged(std::move(commit));
    }
    open.Ended();
    co_return logged(std::move(r));
}

// One write on its own, as the session's autocommit runs it: the server makes the statement its
// own transaction, so it costs one round trip instead of three and holds its row locks only while
// the server runs it, not across the trips of START TRANSACTION and COMMIT; writes to one row
// follow each other that much faster. Never sent twice: a write lost with its connection may
// still have been done. Sets `deadlock` when the server aborted it with ER_LOCK_DEADLOCK.
asio::awaitable<common::Result<WriteResult>> writeAlone(
    MySQLPool& pool, Entry entry, const Statement& st, bool returning_id, bool& deadlock) {
    auto start = trace::Clock::now();
    auto lease = co_await pool.Acquire();
    common::Result<WriteResult> r = common::MakeError("no database connection");
    if (lease.ok()) {
        r = co_await runWrite(*lease, st, returning_id);
        if (!r.ok()) deadlock = lease->conn().LastErrno() == kDeadlock;
    } else {
        r = std::move(lease).error();
    }
    co_return trace::Write(entry.log, st, entry.where, start, std::move(r));
}

}  // namespace

DB::DB(std::span<asio::io_context* const> loops,
       const MySQLOptions& options,
       std::size_t max_conns,
       StatementLog log,
       std::chrono::milliseconds connect_limit)
    : pool_(loops, options, max_conns, connect_limit), log_(std::move(log)) {}

asio::awaitable<common::Status> DB::Open(std::source_location where) {
    constexpr FieldType kColumns[] = {FieldType::kText};
    std::string version;
    auto keep = [&version](const Row& row) { version = std::string(row.Text(0)); };
    auto read = co_await pool_.Read({"SELECT VERSION()"}, kColumns, keep);
    if (!read.ok()) co_return std::move(read).error();
    version_ = std::move(version);
    server_ = TraitsOfVersion(version_);
    auto pinged = co_await pool_.Ping();
    if (!pinged.ok()) {
        log_.Error(where, "failed to initialize database, got error " + pinged.error().message);
    }
    co_return pinged;
}

asio::awaitable<common::Result<std::uint64_t>> DB::Query(const Statement& st,
                                                         Columns columns,
                                                         RowFn on_row,
                                                         const std::source_location& where,
                                                         const common::Error* when_empty) {
    auto start = trace::Clock::now();
    auto r = co_await pool_.Read(st, columns, on_row);
    co_return trace::Read(log_, st, where, when_empty, start, rowsOf(std::move(r)));
}

asio::awaitable<common::Result<WriteResult>> DB::Write(const Statement& st,
                                                       const std::source_location& where,
                                                       bool returning_id) {
    co_return co_await write(st, returning_id, nullptr, where);
}

asio::awaitable<common::Status> DB::UpdateOr(const Statement& update,
                                             Otherwise otherwise,
                                             const std::source_location& where) {
    auto r = co_await write(update, false, &otherwise, where);
    if (!r.ok()) co_return std::move(r).error();
    co_return common::Ok();
}

asio::awaitable<common::Result<WriteResult>> DB::write(const Statement& st,
                                                       bool returning_id,
                                                       const Otherwise* otherwise,
                                                       const std::source_location& where) {
    // Each attempt is logged as it was sent, so a retried deadlock shows as one failed entry per
    // attempt that lost.
    for (int retries = 0;; ++retries) {
        bool deadlock = false;
        auto r = co_await writeAlone(pool_, {log_, where}, st, returning_id, deadlock);
        // An update that found its row but left it as it was (the same values within the same
        // millisecond) is done; only one that found none needs its follow-up.
        if (r.ok() && r->matched == 0 && otherwise != nullptr) {
            // The update found nothing: it runs again with its follow-up in one transaction, so
            // that the row it looked at stays locked until the follow-up is committed.
            r = co_await writeOnce(pool_, {log_, where}, st, returning_id, otherwise, deadlock);
        }
        if (r.ok()) co_return r;
        bool again = co_await runAgain(deadlock, retries);
        if (!again) co_return r;
        deadlock_retries_.fetch_add(1, std::memory_order_relaxed);
    }
}

void DB::OnError(std::function<void(std::string_view kind)> fn) {
    if (!fn) return log_.OnFailure({});
    log_.OnFailure([fn = std::move(fn)](std::string_view error) {
        if (std::string_view kind = conn::ErrorKind(error); !kind.empty()) fn(kind);
    });
}

PoolFigures DB::Figures() const {
    PoolFigures f = pool_.Figures();
    f.retried += deadlock_retries_.load(std::memory_order_relaxed);
    return f;
}

asio::awaitable<common::Result<WriteResult>> DB::Exec(const Statement& st,
                                                      const std::source_location& where) {
    auto start = trace::Clock::now();
    auto r = co_await pool_.Exec(st);
    co_return trace::Write(log_, st, where, start, writtenBy(std::move(r)));
}

asio::awaitable<common::Status> DB::InTransaction(TxFn body, const std::source_location& where) {
    for (int retries = 0;; ++retries) {
        bool deadlock = false;
        auto done = co_await transactOnce(pool_, body, where, deadlock);
        if (done.ok()) co_return done;
        bool again = co_await runAgain(deadlock, retries);
        if (!again) co_return done;
        deadlock_retries_.fetch_add(1, std::memory_order_relaxed);
    }
}

asio::awaitable<common::Status> DB::transactOnce(MySQLPool& pool,
                                                 TxFn body,
                                                 const std::source_location& where,
                                                 bool& deadlock) {
    auto start = trace::Clock::now();
    std::optional<MySQLPool::Lease> lease;
    auto begun = co_await acquireAndBegin(pool, lease);
    begun = trace::Write(log_, {kBegin}, where, start, std::move(begun));
    if (!begun.ok()) co_return std::move(begun).error();
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set, as the transaction began
    MySQLPool::Lease& held = *lease;
    OpenTx open(held);
    Tx tx(*this, held);
    auto done = co_await body(tx);
    if (!done.ok()) {
        // Only a statement of this transaction that the server aborted makes a retry right; a
        // body that failed for a reason of its own would fail again.
        deadlock = tx.deadlock_;
        co_await open.Rollback();
        co_return done;
    }
    auto commit = co_await tx.Write({"COMMIT"}, where);
    if (!commit.ok()) {
        deadlock = tx.deadlock_;
        co_return std::move(commit).error();
    }
    open.Ended();
    co_return common::Ok();
}

asio::awaitable<common::Result<WriteResult>> DB::Tx::Write(const Statement& st,
                                                           const std::source_location& where) {
    auto start = trace::Clock::now();
    auto r = co_await runWrite(lease_, st, false);
    if (!r.ok()) noteFailure();
    co_return trace::Write(db_.log_, st, where, start, std::move(r));
}

asio::awaitable<common::Result<std::uint64_t>> DB::Tx::Query(const Statement& st,
                                                             Columns columns,
                                                             RowFn on_row,
                                                             const std::source_location& where,
                                                             const common::Error* when_empty) {
    auto start = trace::Clock::now();
    auto r = co_await lease_.conn().Run(st, columns, &on_row);
    if (!r.ok()) noteFailure();
    co_return trace::Read(db_.log_, st, where, when_empty, start, rowsOf(std::move(r)));
}

void DB::Tx::noteFailure() {
    if (lease_.conn().LastErrno() == kDeadlock) deadlock_ = true;
}

}  // namespace database
