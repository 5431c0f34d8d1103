/*
 * Runs blocking statements over a small stack of idle MySQL connections and keeps one handle for
 * the whole process. Each operation takes a connection with Acquire and holds it in a Lease, whose
 * destructor gives it back through Release, or has it closed when its broken flag is set. Open
 * must come first: it reads the server's version and derives the traits from it. Writes run inside
 * an explicit transaction except through Exec, and outcomes pass through the trace functions to
 * the statement log. `mu_` guards the idle list and is not held while talking to the server.
 */
#include "database/mysql/mysql.h"

#include <charconv>
#include <chrono>
#include <optional>

#include "database/mysql/mysql_conn.h"
#include "database/mysql/statement_trace.h"

namespace database {
namespace {

// More idle connections would only hold server threads; bursts open what they need.
constexpr std::size_t kMaxIdle = 2;

// A function-local static, created on first use, so it does not depend on the initialization order
// of other globals.
std::unique_ptr<DB>& processHandle() {
    static std::unique_ptr<DB> handle;
    return handle;
}

// Compares the dot-separated pieces of `version` with `want` by their leading digits.
bool versionAtLeast(std::string_view version, std::initializer_list<unsigned> want) {
    // The first piece that differs decides, compared as a number: "10.11.2" against {10, 5} is
    // equal at 10, then 11 > 5 gives true, where comparing text would put 11 before 5.
    for (unsigned piece : want) {
        // Stays 0 when the version has run out of pieces or the piece does not start with a digit,
        // so "10" fails against {10, 5}.
        unsigned have = 0;
        std::from_chars(version.data(), version.data() + version.size(), have);
        if (have != piece) return have > piece;
        std::size_t dot = version.find('.');
        version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
    }
    return true;
}

}  // namespace

void MysqlCloser::operator()(st_mysql* m) const { mysql_close(m); }

// Derives what the server can do from its version text. "5.5.62" loses fractional seconds,
// "5.7.44" keeps the defaults, and "10.11.6-MariaDB" gains RETURNING. MariaDB is left out of the
// first test because it follows its own numbering.
ServerTraits TraitsOfVersion(std::string_view version) {
    ServerTraits traits;
    bool mariadb = version.find("MariaDB") != std::string_view::npos;
    if (!mariadb && version.starts_with("5.") && !version.starts_with("5.6.") &&
        !version.starts_with("5.7.")) {
        traits.fractional_seconds = false;
    }
    traits.returning = mariadb && versionAtLeast(version, {10, 5});
    return traits;
}

// A pooled connection on loan; it goes back to the pool, or is closed, when the loan ends.
class DB::Lease final {
public:
    Lease(DB* db, MysqlHandle conn) : db_(db), conn_(std::move(conn)) {}
    // The source is left without a connection, so its destructor releases nothing and the
    // connection goes back exactly once.
    Lease(Lease&& other) noexcept
        : db_(other.db_), conn_(std::move(other.conn_)), broken_(other.broken_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (conn_) db_->Release(std::move(conn_), broken_);
    }

    MYSQL* get() const { return conn_.get(); }
    // Set through this pointer, the flag makes the destructor's Release close the connection
    // instead of keeping it for the next caller.
    bool* broken() { return &broken_; }

private:
    // Used by the destructor, so the handle must outlive every lease.
    DB* db_;
    MysqlHandle conn_;
    bool broken_ = false;
};

// Opens no connection; the first Acquire does.
DB::DB(MySQLOptions options, unsigned port, StatementLog log)
    : options_(std::move(options)), port_(port), log_(std::move(log)) {}

DB::~DB() = default;

// Builds a handle that has proved it can talk to the server. The port is checked before anything
// is built, and the version is read before the traits that depend on it. Of the failures here,
// only that of the ping is logged by this method; all are returned. On failure the half-built
// handle is destroyed with its connections.
common::Result<std::unique_ptr<DB>> DB::Open(const MySQLOptions& options,
                                             StatementLog log,
                                             const std::source_location& where) {
    auto port = conn::ParsePort(options.port);
    if (!port.ok()) return port.error();
    std::unique_ptr<DB> db(new DB(options, *port, std::move(log)));
    if (auto st = db->readVersion(); !st.ok()) return st.error();
    db->server_ = TraitsOfVersion(db->version_);
    if (auto st = db->ping(); !st.ok()) {
        db->log_.Error(where, "failed to initialize database, got error " + st.error().message);
        return st.error();
    }
    return db;
}

common::Status DB::readVersion() {
    auto lease = Acquire();
    if (!lease.ok()) return lease.error();
    constexpr FieldType kColumns[] = {FieldType::kText};
    // Without a row the version stays empty, and TraitsOfVersion then returns the defaults.
    auto keep = [this](const Row& row) { version_ = std::string(row.Text(0)); };
    RowFn on_row(keep);
    auto r = conn::Run(lease->get(), {"SELECT VERSION()"}, kColumns, &on_row, lease->broken());
    if (!r.ok()) return r.error();
    return common::Ok();
}

common::Status DB::ping() {
    auto lease = Acquire();
    if (!lease.ok()) return lease.error();
    if (mysql_ping(lease->get()) != 0) {
        MYSQL* m = lease->get();
        *lease->broken() = true;
        // The error details belong to the connection, so they are formatted while the lease still
        // holds it.
        return common::MakeError(
            conn::FormatError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
    }
    return common::Ok();
}

// Takes the most recently returned idle connection that still looks alive, or dials a new one. A
// dead one is closed at the end of its pass, and as each pass removes one from the list, the loop
// ends. Nothing here limits how many connections are open at once.
common::Result<DB::Lease> DB::Acquire() {
    for (;;) {
        MysqlHandle conn;
        {
            // Held only while the list changes, so that neither the liveness check nor dialing
            // makes other threads wait.
            std::lock_guard lock(mu_);
            if (idle_.empty()) break;
            conn = std::move(idle_.back());
            idle_.pop_back();
        }
        if (conn::LooksAlive(conn.get())) return Lease(this, std::move(conn));
    }
    auto conn = conn::Dial(options_, port_);
    if (!conn.ok()) return conn.error();
    return Lease(this, std::move(*conn));
}

void DB::Release(MysqlHandle conn, bool broken) {
    if (!broken) {
        std::lock_guard lock(mu_);
        // With two already idle, a third connection coming back is closed.
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(std::move(conn));
            return;
        }
    }
    // `conn` is closed on the way out, after the lock is released: closing talks to the server.
}

std::size_t DB::IdleCount() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

common::Result<std::uint64_t> DB::Query(const Statement& st,
                                        std::span<const FieldType> columns,
                                        RowFn on_row,
                                        const std::source_location& where,
                                        bool want_one) {
    return logRead(st, where, want_one, [&] { return read(st, columns, on_row); });
}

common::Result<std::uint64_t> DB::logRead(const Statement& st,
                                          const std::source_location& where,
                                          bool want_one,
                                          common::FunctionRef<common::Result<std::uint64_t>()> op) {
    // Taken in a statement of its own, before `op` runs: as function arguments the two could be
    // evaluated in either order. The time therefore includes getting a connection.
    auto start = trace::Clock::now();
    return trace::Read(log_, st, where, want_one, start, op());
}

common::Result<WriteResult> DB::Write(const Statement& st,
                                      const std::source_location& where,
                                      bool returning_id) {
    return write(st, returning_id, nullptr, where);
}

common::Status DB::UpdateOr(const Statement& update,
                            Otherwise otherwise,
                            const std::source_location& where) {
    auto r = write(update, false, &otherwise, where);
    if (!r.ok()) return r.error();
    return common::Ok();
}

common::Result<WriteResult> DB::Exec(const Statement& st, const std::source_location& where) {
    // The connection is acquired inside the traced call, so a failure to connect is logged under
    // this statement too.
    return traced(st, where, [&]() -> common::Result<WriteResult> {
        auto lease = Acquire();
        if (!lease.ok()) return lease.error();
        return runWrite(*lease, st, false);
    });
}

common::Result<std::uint64_t> DB::read(const Statement& st,
                                       std::span<const FieldType> columns,
                                       const RowFn& on_row) {
    auto lease = Acquire();
    if (!lease.ok()) return lease.error();
    auto r = conn::Run(lease->get(), st, columns, &on_row, lease->broken());
    if (!r.ok()) return r.error();
    return r->rows;
}

common::Result<WriteResult> DB::traced(const Statement& st,
                                       const std::source_location& where,
                                       common::FunctionRef<common::Result<WriteResult>()> op) {
    auto start = trace::Clock::now();
    return trace::Write(log_, st, where, start, op());
}

// Runs one statement on a held connection without logging it, which is left to the callers. Rows
// are read only with `returning_id`, when `key` collects the returned value that ends up in the
// result.
common::Result<WriteResult> DB::runWrite(Lease& lease, const Statement& st, bool returning_id) {
    trace::ReturnedKey key;
    RowFn on_row(key);
    auto r = conn::Run(lease.get(), st, key.Columns(returning_id), returning_id ? &on_row : nullptr,
                       lease.broken());
    if (!r.ok()) return r.error();
    return key.Of(*r, returning_id);
}

// Runs START TRANSACTION, the statement, an optional follow-up and COMMIT on one connection. The
// follow-up runs only when the first statement succeeded with no affected rows, and in the same
// transaction, so both are committed or rolled back together.
common::Result<WriteResult> DB::write(const Statement& st,
                                      bool returning_id,
                                      const Otherwise* otherwise,
                                      const std::source_location& where) {
    auto start = trace::Clock::now();
    // A copy, because the follow-up replaces it; `logged` reads it and `start` by reference and so
    // reports whichever statement is current.
    Statement current = st;
    // Every way out logs the statement that ran last, from the moment it began.
    auto logged = [&](common::Result<WriteResult> r) {
        return trace::Write(log_, current, where, start, std::move(r));
    };
    auto lease = Acquire();
    if (!lease.ok()) return logged(lease.error());
    if (auto begin = runWrite(*lease, {"START TRANSACTION"}, false); !begin.ok()) {
        return logged(std::move(begin));
    }
    auto r = runWrite(*lease, current, returning_id);
    if (r.ok() && r->affected == 0 && otherwise != nullptr) {
        (void)logged(r);
        // The update has just been logged with its own time. The clock restarts after the
        // follow-up is planned, so the follow-up's time covers its own run and the COMMIT.
        current = (*otherwise)();
        start = trace::Clock::now();
        r = runWrite(*lease, current, false);
    }
    if (!r.ok()) {
        // A connection whose transaction could not be ended must not serve anyone else.
        if (!runWrite(*lease, {"ROLLBACK"}, false).ok()) *lease->broken() = true;
        return logged(std::move(r));
    }
    // After a failed COMMIT the state of the transaction is uncertain, so the connection is not
    // reused, and the caller gets this error in place of the statement's result.
    if (auto commit = runWrite(*lease, {"COMMIT"}, false); !commit.ok()) {
        *lease->broken() = true;
        return logged(std::move(commit));
    }
    return logged(std::move(r));
}

// Runs `body` between START TRANSACTION and COMMIT on one connection. Its result alone decides how
// the transaction ends: an error that `body` handles and does not return still leads to COMMIT.
common::Status DB::InTransaction(TxFn body, const std::source_location& where) {
    constexpr std::string_view kBegin = "START TRANSACTION";
    // Filled inside the traced call, so that a failure to connect is logged under START
    // TRANSACTION, but declared out here because the connection must last until the transaction
    // ends.
    std::optional<Lease> lease;
    auto begin = traced({kBegin}, where, [&]() -> common::Result<WriteResult> {
        auto acquired = Acquire();
        if (!acquired.ok()) return acquired.error();
        lease.emplace(std::move(*acquired));
        return runWrite(*lease, {kBegin}, false);
    });
    if (!begin.ok()) return begin.error();
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the lambda set it, as begin succeeded
    Lease& held = *lease;
    Tx tx(*this, held);
    if (auto done = body(tx); !done.ok()) {
        // A connection whose transaction could not be ended must not serve anyone else.
        if (!runWrite(held, {"ROLLBACK"}, false).ok()) *held.broken() = true;
        // The error from `body` is returned even if the ROLLBACK failed too.
        return done;
    }
    // Goes through tx.Write and is thus logged like the statements of `body`, while the ROLLBACK
    // above calls runWrite directly and gets no entry.
    if (auto commit = tx.Write({"COMMIT"}, where); !commit.ok()) {
        *held.broken() = true;
        return commit.error();
    }
    return common::Ok();
}

// Uses the transaction's own connection and never ends the transaction, even when the statement
// fails; that is left to InTransaction.
common::Result<WriteResult> DB::Tx::Write(const Statement& st, const std::source_location& where) {
    return db_.traced(st, where, [&] { return db_.runWrite(lease_, st, false); });
}

common::Result<std::uint64_t> DB::Tx::Query(const Statement& st,
                                            std::span<const FieldType> columns,
                                            RowFn on_row,
                                            const std::source_location& where,
                                            bool want_one) {
    // Reads on the transaction's connection instead of acquiring another, which would not see its
    // uncommitted writes.
    return db_.logRead(st, where, want_one, [&]() -> common::Result<std::uint64_t> {
        auto r = conn::Run(lease_.get(), st, columns, &on_row, lease_.broken());
        if (!r.ok()) return r.error();
        return r->rows;
    });
}

// Replaces the process handle only once the new one has opened, so a failed attempt leaves the
// earlier handle in place. Success destroys the earlier handle, and pointers to it become invalid.
common::Status ConnectMySQL(const MySQLOptions& options, const std::source_location& where) {
    auto db = DB::Open(options, StatementLog(), where);
    if (!db.ok()) return db.error();
    processHandle() = std::move(*db);
    return common::Ok();
}

// Null until ConnectMySQL has succeeded and again after CloseProcessDB. The pointer is borrowed:
// it must not be used past either a later successful connect or the close.
DB* ProcessDB() { return processHandle().get(); }

// Operations on the handle must have ended by now, since their leases return connections to it.
// Calling it without a handle does nothing.
void CloseProcessDB() { processHandle().reset(); }

}  // namespace database
