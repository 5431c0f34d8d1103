#pragma once

// The request path's relational handle: DB's operations as coroutines that never block their
// event loop, over one connection pool per loop.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>

#include "common/function_ref.h"
#include "common/per_loop.h"
#include "common/result.h"
#include "database/mysql/async_pool.h"
#include "database/mysql/mysql.h"
#include "database/mysql/statement_log.h"

namespace database {

// Each operation runs on a connection of the pool of the loop that runs the calling coroutine,
// so the loops share no connection and no lock. Statements, results and the statement log are
// exactly DB's, except that a transaction the server aborted with a deadlock runs again (see
// Write). Must outlive every coroutine that uses it, and be used only from the loops
// given at construction. An operation borrows its arguments until it ends: await it in the
// expression that calls it.
class AsyncDB final {
public:
    using RowFn = DB::RowFn;
    using Columns = std::span<const FieldType>;
    class Tx;
    using TxFn = common::FunctionRef<asio::awaitable<common::Status>(Tx&)>;
    using Otherwise = DB::Otherwise;

    // `max_conns` is the total of all loops, split evenly (at least one each). `server` is what
    // the blocking handle read of the server at start-up.
    AsyncDB(std::span<asio::io_context* const> loops,
            const MySQLOptions& options,
            ServerTraits server,
            std::size_t max_conns,
            StatementLog log = StatementLog(),
            std::chrono::milliseconds connect_limit = kConnectLimit);
    AsyncDB(const AsyncDB&) = delete;
    AsyncDB& operator=(const AsyncDB&) = delete;

    // As DB::Query.
    asio::awaitable<common::Result<std::uint64_t>> Query(const Statement& st,
                                                         Columns columns,
                                                         RowFn on_row,
                                                         const std::source_location& where,
                                                         bool want_one = false);
    // As DB::Write, except that a transaction that the server aborted with a deadlock error
    // (1213) runs again, up to three times after a short random pause; each attempt is logged.
    asio::awaitable<common::Result<WriteResult>> Write(const Statement& st,
                                                       const std::source_location& where,
                                                       bool returning_id = false);
    // As DB::UpdateOr, with Write's retries.
    asio::awaitable<common::Status> UpdateOr(const Statement& update,
                                             Otherwise otherwise,
                                             const std::source_location& where);
    // As DB::Exec.
    asio::awaitable<common::Result<WriteResult>> Exec(const Statement& st,
                                                      const std::source_location& where);
    // As DB::InTransaction; `body` is a coroutine, awaited before the transaction ends. When a
    // statement of the transaction, COMMIT included, fails with a deadlock error, the whole
    // transaction, `body` included, runs again as Write's does; `body` must allow that.
    asio::awaitable<common::Status> InTransaction(TxFn body, const std::source_location& where);

    const ServerTraits& Server() const { return server_; }

    // The pools' figures, safe to read from any thread: of every loop together, or of loop `i`
    // in the order the loops were given.
    PoolFigures Figures() const;
    PoolFigures Figures(std::size_t loop) const { return pools_.at(loop).Figures(); }
    std::size_t Loops() const { return pools_.size(); }

private:
    // The pool of the loop that runs the calling coroutine.
    asio::awaitable<AsyncPool*> pool();
    // Write and UpdateOr; `otherwise` may be null.
    asio::awaitable<common::Result<WriteResult>> write(const Statement& st,
                                                       bool returning_id,
                                                       const Otherwise* otherwise,
                                                       const std::source_location& where);
    // One run of InTransaction; `deadlock` tells whether a retry may succeed.
    asio::awaitable<common::Status> transactOnce(AsyncPool& pool,
                                                 TxFn body,
                                                 const std::source_location& where,
                                                 bool& deadlock);

    common::PerLoop<AsyncPool> pools_;
    StatementLog log_;
    ServerTraits server_;
};

// The statements of one open transaction, all on its connection; valid only inside the body
// given to AsyncDB::InTransaction.
class AsyncDB::Tx final {
public:
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    // As DB::Tx::Write.
    asio::awaitable<common::Result<WriteResult>> Write(const Statement& st,
                                                       const std::source_location& where);
    // As DB::Tx::Query; it sees this transaction's own writes.
    asio::awaitable<common::Result<std::uint64_t>> Query(const Statement& st,
                                                         Columns columns,
                                                         RowFn on_row,
                                                         const std::source_location& where,
                                                         bool want_one = false);

private:
    friend class AsyncDB;
    Tx(AsyncDB& db, AsyncPool::Lease& lease) : db_(db), lease_(lease) {}
    // Remembers a deadlock error of the statement that just failed.
    void noteFailure();

    AsyncDB& db_;
    AsyncPool::Lease& lease_;
    bool deadlock_ = false;  // the server aborted this transaction
};

}  // namespace database
