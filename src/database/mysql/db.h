#pragma once

// The relational handle: its operations are coroutines that never block their event loop, over
// one connection pool for all the loops.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <source_location>
#include <span>
#include <string>

#include "common/function_ref.h"
#include "common/result.h"
#include "database/mysql/mysql_pool.h"
#include "database/mysql/statement_log.h"
#include "database/mysql/types.h"

namespace database {

// Each operation runs on a connection of the pool, brought to the loop that runs the calling
// coroutine for as long as the operation needs it. Statements go out as server-side prepared
// statements, prepared once per connection, but for those with neither values nor rows; failed
// and slow statements are logged. Must outlive every coroutine that uses it, and be used only
// from the loops given at construction. An operation borrows its arguments until it ends: await
// it in the expression that calls it.
class DB final {
public:
    using RowFn = database::RowFn;
    using Columns = std::span<const FieldType>;
    class Tx;
    using TxFn = common::FunctionRef<asio::awaitable<common::Status>(Tx&)>;
    using Otherwise = database::Otherwise;

    // `max_conns` bounds the connections of all loops together. Open it before any other
    // operation.
    DB(std::span<asio::io_context* const> loops,
       const MySQLOptions& options,
       std::size_t max_conns,
       StatementLog log = StatementLog(),
       std::chrono::milliseconds connect_limit = kConnectLimit);
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    // Reads the server's version and checks that it answers a ping, on a connection that then
    // stays in the pool. Until it has succeeded, Server() holds what most servers take. From
    // one loop, before the others run anything on this handle.
    asio::awaitable<common::Status> Open(
        std::source_location where = std::source_location::current());

    // Runs a read and hands every row to `on_row`; returns the number of rows read. With
    // `when_empty`, no row at all is that error, which the statement log reports.
    asio::awaitable<common::Result<std::uint64_t>> Query(const Statement& st,
                                                         Columns columns,
                                                         RowFn on_row,
                                                         const std::source_location& where,
                                                         const common::Error* when_empty = nullptr);
    // Runs one write in a transaction of its own, which the session's autocommit makes it, in one
    // round trip; it is never sent twice. With `returning_id`, the statement ends in
    // RETURNING of the key column and its value comes back as WriteResult::id. A transaction
    // that the server aborted with a deadlock error (1213) runs again, up to three times after
    // a short random pause; each attempt is logged.
    asio::awaitable<common::Result<WriteResult>> Write(const Statement& st,
                                                       const std::source_location& where,
                                                       bool returning_id = false);
    // Runs an update that may find no row in a transaction of its own, as Write does. Should
    // `update` find none (one it found but left as it was counts as found), it runs again in an
    // explicit transaction, where the statement that `otherwise` then plans runs next, before the
    // COMMIT, so that the row the update looked at stays locked until the follow-up is committed.
    // Each statement that ran has its own entry in the statement log; the follow-up's takes the
    // COMMIT. Deadlocks are retried as by Write.
    asio::awaitable<common::Status> UpdateOr(const Statement& update,
                                             Otherwise otherwise,
                                             const std::source_location& where);
    // Runs one statement outside any transaction (schema changes take none).
    asio::awaitable<common::Result<WriteResult>> Exec(const Statement& st,
                                                      const std::source_location& where);
    // Runs the coroutine `body` in one transaction on one connection, for an operation of
    // several statements that stand or fall together: COMMIT when `body` succeeded, otherwise
    // ROLLBACK. The result is the first failure; each statement, START TRANSACTION and COMMIT
    // included, is logged on its own. When a statement of the transaction, COMMIT included,
    // fails with a deadlock error, the whole transaction, `body` included, runs again as Write's
    // does; `body` must allow that.
    asio::awaitable<common::Status> InTransaction(TxFn body, const std::source_location& where);

    const ServerTraits& Server() const { return server_; }
    // Plans statements for `server` in place of what Open read, as for a server that speaks
    // less than its version claims. Before any operation that writes.
    void PlanFor(const ServerTraits& server) { server_ = server; }
    // The version text Open read; empty before.
    const std::string& Version() const { return version_; }

    // The pool's figures, safe to read from any thread; `retried` counts the deadlocked
    // transactions run again too.
    PoolFigures Figures() const;
    // See MySQLPool::OnWait.
    void OnWait(MySQLPool::WaitFn fn) { pool_.OnWait(std::move(fn)); }
    // Told the kind (see conn::ErrorKind) of every statement that failed with an error of MySQL or
    // of the client, from the loops' threads; set before any statement runs. Empty: no one is.
    void OnError(std::function<void(std::string_view kind)> fn);
    // Working connections given back so far; see MySQLPool::Returned.
    std::uint64_t Returned() const { return pool_.Returned(); }
    // A ping on a pooled connection, from a coroutine on one of the loops.
    asio::awaitable<common::Status> Ping() { return pool_.Ping(); }

private:
    // Write and UpdateOr; `otherwise` may be null.
    asio::awaitable<common::Result<WriteResult>> write(const Statement& st,
                                                       bool returning_id,
                                                       const Otherwise* otherwise,
                                                       const std::source_location& where);
    // One run of InTransaction; `deadlock` tells whether a retry may succeed.
    asio::awaitable<common::Status> transactOnce(MySQLPool& pool,
                                                 TxFn body,
                                                 const std::source_location& where,
                                                 bool& deadlock);

    MySQLPool pool_;
    std::atomic<std::uint64_t> deadlock_retries_{0};
    StatementLog log_;
    ServerTraits server_;
    std::string version_;
};

// The statements of one open transaction, all on its connection; valid only inside the body
// given to DB::InTransaction.
class DB::Tx final {
public:
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    // Runs one write inside this transaction.
    asio::awaitable<common::Result<WriteResult>> Write(const Statement& st,
                                                       const std::source_location& where);
    // Runs a read inside this transaction, as Query does; it sees this transaction's own writes.
    asio::awaitable<common::Result<std::uint64_t>> Query(const Statement& st,
                                                         Columns columns,
                                                         RowFn on_row,
                                                         const std::source_location& where,
                                                         const common::Error* when_empty = nullptr);

private:
    friend class DB;
    Tx(DB& db, MySQLPool::Lease& lease) : db_(db), lease_(lease) {}
    // Remembers a deadlock error of the statement that just failed.
    void noteFailure();

    DB& db_;
    MySQLPool::Lease& lease_;
    bool deadlock_ = false;  // the server aborted this transaction
};

}  // namespace database
