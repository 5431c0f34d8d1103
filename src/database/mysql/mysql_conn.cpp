#include "database/mysql/mysql_conn.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysqld_error.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "common/keep_alive.h"
#include "common/readable_wait.h"
#include "database/mysql/mysql_binding.h"

// GCC 12 miscompiles a co_await inside && or || (the coroutine dies at its next resumption), so
// every await here stands in a statement of its own.

namespace database {
namespace {

// More distinct statements than this on one session means the text is built per call; the cache
// is emptied then rather than grow towards the server's limit on prepared statements.
constexpr std::size_t kMaxStatements = 128;

common::Error clientError(unsigned code, const std::string& message) {
    return common::MakeError(conn::FormatError(code, nullptr, message.c_str()));
}

// The addresses to try, in the resolver's order. The client library would look the name up
// itself, blocking the loop, so it is only ever given numeric addresses.
asio::awaitable<common::Result<std::vector<std::string>>> addressesOf(asio::io_context& io,
                                                                      const std::string& host,
                                                                      const std::string& port) {
    asio::error_code ec;
    asio::ip::address numeric = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<std::string>{numeric.to_string()};
    asio::ip::tcp::resolver resolver(io);
    auto found =
        co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return clientError(CR_UNKNOWN_HOST,
                              "Unknown server host '" + host + "' (" + ec.message() + ")");
    }
    std::vector<std::string> out;
    for (const auto& entry : found) out.push_back(entry.endpoint().address().to_string());
    co_return out;
}

}  // namespace

bool IsSessionGone(unsigned code) {
    return conn::IsClientError(code) || code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

MySQLConn::MySQLConn(asio::io_context& io) : io_(&io), sock_(io), timer_(io) {}

// Runs one non-blocking client call to its end: `start` begins it and `resume` goes on with what
// became ready; both return what the client waits for next, 0 once the call is over. False when a
// wait failed or was cancelled: the call is then abandoned halfway.
template <class Start, class Resume>
asio::awaitable<bool> MySQLConn::drive(Start start, Resume resume) {
    int status = start();
    followSocket();
    while (status != 0) {
        int ready = co_await waitFor(status);
        if (ready == 0) {
            broken_ = true;
            co_return false;
        }
        status = resume(ready);
        followSocket();
    }
    co_return true;
}

// The client closes its socket by itself when the connection fails, and another thread may open
// a descriptor under the freed number at once and register it with this loop's poller. So the
// poller never watches the client's number: it watches a duplicate of our own, which only we
// close, and whose registration therefore cannot be anybody else's. Once the client has let go
// of the socket we watched, so do we, which also ends the connection that the duplicate kept.
void MySQLConn::followSocket() {
    if (sock_.is_open() && mysql_get_socket(m_.get()) != watched_) letGo();
}

// Waits for what the client asked for: its socket readable or writable, or its own time-out.
// Returns the condition that came about, 0 when the wait failed or was cancelled.
asio::awaitable<int> MySQLConn::waitFor(int status) {
    using asio::socket_base;
    bool on_socket = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) != 0;
    if (on_socket && !watchSocket()) co_return 0;
    auto type = (status & MYSQL_WAIT_READ)    ? socket_base::wait_read
                : (status & MYSQL_WAIT_WRITE) ? socket_base::wait_write
                                              : socket_base::wait_error;
    int on_ready = (status & MYSQL_WAIT_READ)    ? MYSQL_WAIT_READ
                   : (status & MYSQL_WAIT_WRITE) ? MYSQL_WAIT_WRITE
                                                 : MYSQL_WAIT_EXCEPT;
    if ((status & MYSQL_WAIT_TIMEOUT) == 0) {
        asio::error_code ec = co_await socketReady(type);
        co_return ec ? 0 : on_ready;
    }
    timer_.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(m_.get())));
    if (!on_socket) {
        asio::error_code ec = co_await timerDone();
        co_return ec ? 0 : MYSQL_WAIT_TIMEOUT;
    }
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (socketReady(type) || timerDone());
    if (first.index() == 0) co_return std::get<0>(first) ? 0 : on_ready;
    co_return std::get<1>(first) ? 0 : MYSQL_WAIT_TIMEOUT;
}

// The client asks to wait for input only after its receive found none, so the socket is drained
// and the wait need not re-arm the poller.
asio::awaitable<asio::error_code> MySQLConn::socketReady(asio::socket_base::wait_type type) {
    asio::error_code ec;
    if (type == asio::socket_base::wait_read) {
        co_await common::AsyncWaitReadable(sock_, true,
                                           asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await sock_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
}

asio::awaitable<asio::error_code> MySQLConn::timerDone() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Stops watching: our duplicate leaves the poller and is closed; the client's own descriptor
// stays as it is.
void MySQLConn::letGo() {
    asio::error_code ignored;
    if (sock_.is_open()) sock_.close(ignored);
    watched_ = -1;
}

// Points the watch at the client's socket. While connecting, the client may close a socket and
// open another under the same number, which the number alone would not tell; so every wait of the
// login duplicates the socket afresh.
bool MySQLConn::watchSocket() {
    int fd = mysql_get_socket(m_.get());
    if (fd < 0) return false;
    if (sock_.is_open() && watched_ == fd && !connecting_) return true;
    letGo();
    int family = 0;
    socklen_t len = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return false;
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    asio::error_code ec;
    sock_.assign(asio::generic::stream_protocol(family, 0), own, ec);
    if (ec) {
        ::close(own);
        return false;
    }
    watched_ = fd;
    return true;
}

void MySQLConn::MoveTo(asio::io_context& io) {
    letGo();
    sock_ = asio::generic::stream_protocol::socket(io);
    timer_ = asio::steady_timer(io);
    io_ = &io;
}

MySQLConn::~MySQLConn() {
    // Closing says goodbye to the server with a blocking write; on a connection in an unknown
    // state, or one the server has closed, that write must fail at once instead.
    const int fd = m_ ? mysql_get_socket(m_.get()) : -1;
    if (fd >= 0 && (broken() || !LooksAlive())) ::shutdown(fd, SHUT_RDWR);
    letGo();
    // Closing the session first leaves the statements detached, so that freeing them below sends
    // nothing.
    m_.reset();
    stmts_.clear();
}

asio::awaitable<common::Result<std::unique_ptr<MySQLConn>>> MySQLConn::Connect(
    asio::io_context& io, MySQLOptions options, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(io, limit);
    asio::error_code ec;
    auto first = co_await (open(io, options, limit) ||
                           deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return clientError(CR_CONNECTION_ERROR, "Can't connect to server on '" + options.host +
                                                   "' (no answer within " +
                                                   std::to_string(limit.count()) + " ms)");
}

asio::awaitable<common::Result<std::unique_ptr<MySQLConn>>> MySQLConn::open(
    asio::io_context& io, const MySQLOptions& options, std::chrono::milliseconds limit) {
    auto port = conn::ParsePort(options.port);
    if (!port.ok()) co_return port.error();
    auto addresses = co_await addressesOf(io, options.host, options.port);
    if (!addresses.ok()) co_return addresses.error();
    std::optional<common::Error> failure;
    for (const std::string& address : *addresses) {
        std::unique_ptr<MySQLConn> c(new MySQLConn(io));
        auto st = co_await c->login(options, address, *port, limit);
        if (st.ok()) co_return c;
        failure = st.error();
        // Only an address that could not be reached makes the next one worth a try.
        if (c->last_errno_ != CR_CONNECTION_ERROR && c->last_errno_ != CR_CONN_HOST_ERROR) break;
    }
    if (!failure) co_return clientError(CR_UNKNOWN_HOST, "No address for '" + options.host + "'");
    co_return *failure;
}

asio::awaitable<common::Status> MySQLConn::login(const MySQLOptions& options,
                                                 const std::string& address,
                                                 unsigned port,
                                                 std::chrono::milliseconds limit) {
    conn::InitLibrary();
    m_.reset(mysql_init(nullptr));
    if (!m_) co_return conn::OutOfMemory();
    MYSQL* m = m_.get();
    conn::SetOptions(m);
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    // The client's own bound on reaching the server and on its greeting, in whole seconds and
    // never past the limit unless the limit is under one; the deadline in Connect covers all.
    unsigned seconds = std::max(1U, static_cast<unsigned>(limit.count() / 1000));
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    const char* password = options.password.empty() ? nullptr : options.password.c_str();
    const char* database = options.database.empty() ? nullptr : options.database.c_str();
    MYSQL* ret = nullptr;
    connecting_ = true;
    bool done = co_await drive(
        [&] {
            return mysql_real_connect_start(&ret, m, address.c_str(), options.user.c_str(),
                                            password, database, port, nullptr, 0);
        },
        [&](int ready) { return mysql_real_connect_cont(&ret, m, ready); });
    connecting_ = false;
    if (!done) co_return abandoned();
    if (ret == nullptr) co_return connFailure();
    common::ProbeIdlePeer(mysql_get_socket(m));
    // Registered afresh for reading only: once the poller has been asked about writability it
    // keeps asking, and every later wait for a reply would first wake up for nothing.
    letGo();
    if (!watchSocket()) co_return connFailure();
    // A single write relies on autocommit to be its own transaction, whatever the server's
    // default for new sessions is.
    auto names = co_await query("SET NAMES utf8mb4, autocommit = 1", {}, nullptr);
    if (!names.ok()) co_return names.error();
    co_return common::Ok();
}

asio::awaitable<common::Status> MySQLConn::Ping() {
    if (busy_) co_return busyError();
    busy_ = true;
    int rc = 0;
    MYSQL* m = m_.get();
    bool done = co_await drive([&] { return mysql_ping_start(&rc, m); },
                               [&](int ready) { return mysql_ping_cont(&rc, m, ready); });
    busy_ = false;
    if (!done) co_return abandoned();
    if (rc != 0) co_return connFailure();
    co_return common::Ok();
}

asio::awaitable<common::Result<conn::Outcome>> MySQLConn::Execute(std::string_view sql,
                                                                  std::span<const Value> args,
                                                                  Columns columns,
                                                                  const RowFn* on_row) {
    if (busy_) co_return busyError();
    busy_ = true;
    auto r = co_await execute(sql, args, columns, on_row);
    busy_ = false;
    co_return r;
}

asio::awaitable<common::Result<conn::Outcome>> MySQLConn::Query(std::string_view sql,
                                                                Columns columns,
                                                                const RowFn* on_row) {
    if (busy_) co_return busyError();
    busy_ = true;
    auto r = co_await query(sql, columns, on_row);
    busy_ = false;
    co_return r;
}

asio::awaitable<common::Result<conn::Outcome>> MySQLConn::Run(const Statement& st,
                                                              Columns columns,
                                                              const RowFn* on_row) {
    // Reads are prepared once too, values or not: the server then parses them once per
    // connection instead of at every run. Statements without values or rows (the transaction's
    // own) stay plain text.
    if (st.args.empty() && columns.empty()) co_return co_await Query(st.sql, columns, on_row);
    co_return co_await Execute(st.sql, st.args, columns, on_row);
}

bool MySQLConn::LooksAlive() const {
    return m_ && mysql_get_socket(m_.get()) >= 0 && conn::LooksAlive(m_.get());
}

unsigned long MySQLConn::SessionId() const { return mysql_thread_id(m_.get()); }

asio::awaitable<common::Result<conn::Outcome>> MySQLConn::query(std::string_view sql,
                                                                Columns columns,
                                                                const RowFn* on_row) {
    MYSQL* m = m_.get();
    int rc = 0;
    bool done = co_await drive(
        [&] {
            return mysql_real_query_start(&rc, m, sql.data(),
                                          static_cast<unsigned long>(sql.size()));
        },
        [&](int ready) { return mysql_real_query_cont(&rc, m, ready); });
    if (!done) co_return abandoned();
    if (rc != 0) co_return connFailure();
    if (mysql_field_count(m) == 0) {
        const std::uint64_t affected = mysql_affected_rows(m);
        co_return conn::Outcome{affected, mysql_insert_id(m), 0,
                                conn::RowsMatched(mysql_info(m), affected)};
    }
    // The whole result is read before any row is handed on, so that reading rows never waits.
    MYSQL_RES* stored = nullptr;
    done = co_await drive([&] { return mysql_store_result_start(&stored, m); },
                          [&](int ready) { return mysql_store_result_cont(&stored, m, ready); });
    if (!done) co_return abandoned();
    if (stored == nullptr) co_return connFailure();
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(stored, &mysql_free_result);
    if (on_row == nullptr) co_return conn::Outcome{};
    if (auto st = conn::CheckColumns(mysql_num_fields(stored), columns); !st.ok()) {
        co_return st.error();
    }
    auto r = conn::ReadPlainRows(m, stored, columns, *on_row, &broken_);
    if (!r.ok()) last_errno_ = mysql_errno(m);
    co_return r;
}

asio::awaitable<common::Result<conn::Outcome>> MySQLConn::execute(std::string_view sql,
                                                                  std::span<const Value> args,
                                                                  Columns columns,
                                                                  const RowFn* on_row) {
    auto found = co_await prepared(sql);
    if (!found.ok()) co_return found.error();
    MYSQL_STMT* s = *found;
    if (auto count = conn::CheckParamCount(s, args.size()); !count.ok()) co_return count.error();
    conn::ParamBinds binds(args);
    if (mysql_stmt_bind_param(s, binds.data()) != 0) co_return stmtFailure(s);
    int rc = 0;
    bool done = co_await drive([&] { return mysql_stmt_execute_start(&rc, s); },
                               [&](int ready) { return mysql_stmt_execute_cont(&rc, s, ready); });
    if (!done) co_return abandoned();
    common::Result<conn::Outcome> r = conn::Outcome{};
    if (rc != 0) {
        r = stmtFailure(s);
    } else if (mysql_stmt_field_count(s) == 0) {
        const std::uint64_t affected = mysql_stmt_affected_rows(s);
        co_return conn::Outcome{affected, mysql_stmt_insert_id(s), 0,
                                conn::RowsMatched(mysql_info(m_.get()), affected)};
    } else {
        r = co_await storedRows(s, columns, on_row);
    }
    // A statement whose execution failed, even after its columns came (an INSERT ... RETURNING
    // that meets a duplicate key), is prepared afresh next time: the client leaves it expecting
    // a reply that never comes, so executing it again would wait for good. The server may also
    // no longer know it. On a spent connection nothing more is sent.
    if (!r.ok() && !broken_) {
        bool forgotten = co_await forget(stmts_.find(sql));
        if (!forgotten) broken_ = true;
    }
    co_return r;
}

// Reads the whole result of an executed statement, hands its rows on, and lets the rows go while
// the statement stays prepared for its next execution.
asio::awaitable<common::Result<conn::Outcome>> MySQLConn::storedRows(MYSQL_STMT* s,
                                                                     Columns columns,
                                                                     const RowFn* on_row) {
    int rc = 0;
    bool done =
        co_await drive([&] { return mysql_stmt_store_result_start(&rc, s); },
                       [&](int ready) { return mysql_stmt_store_result_cont(&rc, s, ready); });
    if (!done) co_return abandoned();
    common::Result<conn::Outcome> r = conn::Outcome{};
    if (rc != 0) {
        r = stmtFailure(s);
    } else if (on_row == nullptr) {
        const std::uint64_t rows = mysql_stmt_num_rows(s);
        r = conn::Outcome{rows, 0, rows, rows};
    } else {
        r = conn::ReadPreparedRows(s, columns, *on_row, &broken_);
        if (!r.ok()) last_errno_ = conn::StmtErrno(s);
    }
    my_bool freed = 0;
    done = co_await drive([&] { return mysql_stmt_free_result_start(&freed, s); },
                          [&](int ready) { return mysql_stmt_free_result_cont(&freed, s, ready); });
    if (!done) co_return abandoned();
    co_return r;
}

asio::awaitable<common::Result<MYSQL_STMT*>> MySQLConn::prepared(std::string_view sql) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) co_return it->second.get();
    if (stmts_.size() >= kMaxStatements) {
        bool emptied = co_await closeStatements();
        if (!emptied) co_return abandoned();
    }
    MYSQL_STMT* s = mysql_stmt_init(m_.get());
    if (s == nullptr) co_return connFailure();
    // Held by the cache from the start: a statement must outlive the session it belongs to only
    // as memory, never be closed across the wire while the session is mid-exchange.
    auto entry = stmts_.emplace(std::string(sql), conn::StmtHandle(s)).first;
    int rc = 0;
    bool done = co_await drive(
        [&] {
            return mysql_stmt_prepare_start(&rc, s, sql.data(),
                                            static_cast<unsigned long>(sql.size()));
        },
        [&](int ready) { return mysql_stmt_prepare_cont(&rc, s, ready); });
    if (!done) co_return abandoned();
    if (rc == 0) co_return s;
    auto failure = stmtFailure(s);
    bool forgotten = co_await forget(entry);
    if (!forgotten) co_return abandoned();
    co_return failure;
}

asio::awaitable<bool> MySQLConn::closeStatements() {
    while (!stmts_.empty()) {
        bool forgotten = co_await forget(stmts_.begin());
        if (!forgotten) co_return false;
    }
    co_return true;
}

// Closes one statement across the wire without blocking, and drops it from the cache.
asio::awaitable<bool> MySQLConn::forget(StmtCache::iterator entry) {
    MYSQL_STMT* s = entry->second.get();
    my_bool closed = 0;
    bool done = co_await drive([&] { return mysql_stmt_close_start(&closed, s); },
                               [&](int ready) { return mysql_stmt_close_cont(&closed, s, ready); });
    if (!done) co_return false;  // still the cache's, freed once the session is closed
    static_cast<void>(entry->second.release());  // the close has freed it
    stmts_.erase(entry);
    co_return true;
}

common::Error MySQLConn::connFailure() {
    last_errno_ = mysql_errno(m_.get());
    if (IsSessionGone(last_errno_)) broken_ = true;
    return conn::ConnError(m_.get(), &broken_);
}

common::Error MySQLConn::stmtFailure(MYSQL_STMT* s) {
    last_errno_ = conn::StmtErrno(s);
    if (IsSessionGone(last_errno_)) broken_ = true;
    return conn::StmtError(s, &broken_);
}

common::Error MySQLConn::abandoned() {
    last_errno_ = 0;
    broken_ = true;
    return common::MakeError("the wait for the database was cancelled");
}

common::Error MySQLConn::busyError() const {
    return common::MakeError("the connection is already running a statement");
}

}  // namespace database
