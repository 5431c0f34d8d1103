#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "common/result.h"
#include "common/time.h"
#include "database/mysql/mysql_value.h"
#include "database/mysql/statement_log.h"
#include "database/mysql/types.h"

namespace database {

// The process-wide relational handle: a pool of connections, safe for concurrent use.
// Statements with values go out as server-side prepared statements, prepared, executed once and
// closed; statements without values as plain queries. Failed and slow statements are logged.
class DB final {
public:
    using RowFn = database::RowFn;
    class Tx;
    using TxFn = common::FunctionRef<common::Status(Tx&)>;

    // Opens the first connection, reads the server version and checks connectivity.
    static common::Result<std::unique_ptr<DB>> Open(
        const MySQLOptions& options,
        StatementLog log = StatementLog(),
        const std::source_location& where = std::source_location::current());
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    // Runs a read and hands every row to `on_row`; returns the number of rows read. With
    // `want_one`, no row at all is the not-found error "record not found".
    common::Result<std::uint64_t> Query(const Statement& st,
                                        std::span<const FieldType> columns,
                                        RowFn on_row,
                                        const std::source_location& where,
                                        bool want_one = false);

    // Runs one write in a transaction of its own. With `returning_id`, the statement ends in
    // RETURNING of the key column and its value comes back as WriteResult::id.
    common::Result<WriteResult> Write(const Statement& st,
                                      const std::source_location& where,
                                      bool returning_id = false);

    using Otherwise = database::Otherwise;
    // Runs an update that may find no row in a transaction of its own: should `update` change
    // none, the statement that `otherwise` then plans runs next, before the COMMIT, so that the
    // row the update looked at stays locked until the follow-up is committed. Each statement
    // that ran has its own entry in the statement log; the follow-up's takes the COMMIT.
    common::Status UpdateOr(const Statement& update,
                            Otherwise otherwise,
                            const std::source_location& where);

    // Runs one statement outside any transaction (schema changes take none).
    common::Result<WriteResult> Exec(const Statement& st, const std::source_location& where);

    // Runs `body` in one transaction on one connection, for an operation of several statements
    // that stand or fall together: COMMIT when `body` succeeded, otherwise ROLLBACK. The result
    // is the first failure; each statement, START TRANSACTION and COMMIT included, is logged on
    // its own.
    common::Status InTransaction(TxFn body, const std::source_location& where);

    const std::string& Version() const { return version_; }
    const ServerTraits& Server() const { return server_; }
    std::size_t IdleCount() const;

private:
    class Lease;
    friend class Lease;

    DB(MySQLOptions options, unsigned port, StatementLog log);
    common::Status readVersion();
    common::Status ping();
    common::Result<Lease> Acquire();
    void Release(MysqlHandle conn, bool broken);
    common::Result<std::uint64_t> read(const Statement& st,
                                       std::span<const FieldType> columns,
                                       const RowFn& on_row);
    // Runs `op` and logs it under the statement when it failed or was slow.
    common::Result<WriteResult> traced(const Statement& st,
                                       const std::source_location& where,
                                       common::FunctionRef<common::Result<WriteResult>()> op);
    common::Result<WriteResult> runWrite(Lease& lease, const Statement& st, bool returning_id);
    // Write and UpdateOr, logged; `otherwise` may be null.
    common::Result<WriteResult> write(const Statement& st,
                                      bool returning_id,
                                      const Otherwise* otherwise,
                                      const std::source_location& where);
    common::Result<std::uint64_t> logRead(const Statement& st,
                                          const std::source_location& where,
                                          bool want_one,
                                          common::FunctionRef<common::Result<std::uint64_t>()> op);

    MySQLOptions options_;
    unsigned port_;
    StatementLog log_;
    std::string version_;
    ServerTraits server_;
    mutable std::mutex mu_;
    std::vector<MysqlHandle> idle_;
};

// The statements of one open transaction, all on its connection; valid only inside the body
// given to DB::InTransaction.
class DB::Tx final {
public:
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    // As DB::Write, inside this transaction.
    common::Result<WriteResult> Write(const Statement& st, const std::source_location& where);
    // As DB::Query, inside this transaction; it sees this transaction's own writes.
    common::Result<std::uint64_t> Query(const Statement& st,
                                        std::span<const FieldType> columns,
                                        RowFn on_row,
                                        const std::source_location& where,
                                        bool want_one = false);

private:
    friend class DB;
    Tx(DB& db, Lease& lease) : db_(db), lease_(lease) {}

    DB& db_;
    Lease& lease_;
};

// Opens the process-wide handle; on failure it stays unset and the error says why.
common::Status ConnectMySQL(const MySQLOptions& options,
                            const std::source_location& where = std::source_location::current());

// The handle that ConnectMySQL opened; null before, and after CloseProcessDB.
DB* ProcessDB();

// Closes the handle with its connections once start-up is done with it, so that only the
// request path's pool holds sessions on the server.
void CloseProcessDB();

}  // namespace database
